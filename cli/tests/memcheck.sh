#!/usr/bin/env bash
# Runs tavimo under valgrind's memcheck on a few inputs; any memory error or
# lost block fails. Exits 77 (skipped) when valgrind is not installed.
#   memcheck.sh <tavimo> <samples directory>
set -u
command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
tool=$1
samples=$2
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
    echo "FAILED: tavimo $* exited $actual (expected $status)"
    cat out.txt err.txt
    failed=1
  else
    echo "clean: tavimo $*"
  fi
}
expect 0 "$samples/sample-grey.png" 1.37
expect 0 "$samples/sample.png" 0.5
expect 1 missing.png 2
expect 1 "$samples/sample.png" abc
exit $failed
