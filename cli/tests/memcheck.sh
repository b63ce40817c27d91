#!/usr/bin/env bash
# Runs tavimo under valgrind's memcheck on a few inputs, on every kernel that
# it runs under valgrind; any memory error or lost block fails. Exits 77
# (skipped) when valgrind is not installed.
#   memcheck.sh <tavimo> <samples directory> <kernel name>...
set -u
command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
tool=$1
samples=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failed=0
expect() {
  local status=$1
  shift
  valgrind --quiet --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    "$tool" "$@" >out.txt 2>err.txt
  local actual=$?
  if [[ $actual -ne $status || -s err.txt ]]; then
    echo "FAILED: TAVIMO_KERNEL=${TAVIMO_KERNEL-} tavimo $* exited $actual (expected $status)"
    cat out.txt err.txt
    failed=1
  else
    echo "clean: TAVIMO_KERNEL=${TAVIMO_KERNEL-} tavimo $*"
  fi
}
for kernel in "$@"; do
  export TAVIMO_KERNEL=$kernel
  # valgrind shows the program a CPU of its own (no AVX-512, for one): the
  # tool itself says which kernels it can run there.
  refusal=$(valgrind --quiet "$tool" missing.png 2 2>/dev/null)
  if [[ $refusal == TAVIMO_KERNEL=* ]]; then
    echo "not run under valgrind: $refusal"
    continue
  fi
  expect 0 "$samples/sample-grey.png" 1.37
  expect 0 "$samples/sample.png" 0.5
  expect 0 "$samples/sample.png" 2
done
unset TAVIMO_KERNEL
expect 1 missing.png 2
expect 1 "$samples/sample.png" abc
TAVIMO_KERNEL=none expect 1 "$samples/sample.png" 2
exit $failed
