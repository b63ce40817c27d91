#!/usr/bin/env bash
# Runs tavimo-many on folders of good, bad and oddly named images and checks
# each result against a run of tavimo on its own, the report of every
# failure, the refusal to overwrite, the progress count and the exit status.
#   tavimo-many-test.sh <tavimo-many> <tavimo> <samples directory>
set -u
many=$1
tool=$2
samples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export TAVIMO=$tool

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# What tavimo itself writes for an image at a ratio, made in a directory of
# its own.
reference() {
  local dir
  dir=$(mktemp -d "$work/reference.XXXXXX")
  (cd "$dir" && "$tool" "$1" "$2" >/dev/null) || fail "tavimo $1 $2 did not succeed"
  echo "$dir/filtered.tif"
}
colour_half=$(reference "$samples/sample.png" 0.5)
grey_half=$(reference "$samples/sample-grey.png" 0.5)

# Runs tavimo-many with the given arguments; its exit status lands in
# $status, its standard output in out.txt and its standard error in err.txt.
run() {
  "$many" "$@" >out.txt 2>err.txt
  status=$?
}
expect_status() {
  ((status == $1)) || { fail "$2: exit status $status, expected $1"; cat err.txt; }
}
expect_report() {
  grep -qF -- "$1" err.txt || { fail "no report line holding: $1"; cat err.txt; }
}
expect_same() {
  cmp -s -- "$1" "$2" || fail "$1 does not hold the bytes of $2"
}

# A folder of good images under awkward names, a damaged PNG, a text file
# named .png and two files that would both give a.tif.
mkdir in
odd_names=('a b.png' '-dash.png' $'new\nline.png' "q'uo\"te.png" 'ünïcødé.png' 'two.dots.png'
           '.hidden.png' '*.png')
for name in "${odd_names[@]}"; do cp "$samples/sample.png" "in/$name"; done
cp "$samples/sample-grey.png" 'in/grey.png'
cp "$samples/sample.png" in/a.jpg
cp "$samples/sample-grey.png" in/a.png
echo 'not an image' >in/text.png
head -c 300 "$samples/sample.png" >in/cut.png

run 0.5 out in/* in/.hidden.png in/missing.png
expect_status 1 "a folder with bad files"
for name in "${odd_names[@]}"; do
  base=${name%.*}
  [[ -n $base ]] || base=$name
  [[ -f out/$base.tif ]] || fail "no output for $(printf %q "$name") (expected out/$(printf %q "$base").tif)"
  expect_same "out/$base.tif" "$colour_half"
done
expect_same out/grey.tif "$grey_half"
# in/* sorts a.jpg before a.png: the first takes a.tif, the second is refused.
expect_same out/a.tif "$colour_half"
expect_report "tavimo-many: in/a.png: not resized: out/a.tif is already the output of in/a.jpg"
expect_report "tavimo-many: in/text.png: File \"$work/in/text.png\" not found."
expect_report "tavimo-many: in/cut.png: Read error: invalid or corrupted PNG file ***"
expect_report "tavimo-many: in/cut.png: File \"$work/in/cut.png\" not found."
expect_report "tavimo-many: in/missing.png: File \"$work/in/missing.png\" not found."
expect_report "tavimo-many: 4 of 14 files failed"
for bad in text cut missing; do
  [[ ! -e out/$bad.tif ]] || fail "out/$bad.tif was written for a file that failed"
done
[[ -s out.txt ]] && fail "tavimo-many printed on standard output: $(cat out.txt)"
grep -q $'\r' err.txt && fail "a progress count went to a standard error that is no terminal"
leftovers=(out/.tavimo-many.*)
[[ -e ${leftovers[0]} ]] && fail "the working directory was left in out/"
count=$(find out -type f -printf x | wc -c)
((count == ${#odd_names[@]} + 2)) || fail "out/ holds $count files, expected $((${#odd_names[@]} + 2))"

# Many runs at once, alternating two images: each output holds its own
# input's pixels (runs sharing a directory would take each other's).
mkdir batch
for i in $(seq 1 24); do
  if ((i % 2)); then cp "$samples/sample.png" "batch/$i.png"; else cp "$samples/sample-grey.png" "batch/$i.png"; fi
done
run -j 8 0.5 batch-out batch/*.png
expect_status 0 "a batch of good images"
[[ -s err.txt ]] && fail "a batch without failures reported: $(cat err.txt)"
for i in $(seq 1 24); do
  if ((i % 2)); then expect_same "batch-out/$i.tif" "$colour_half"; else expect_same "batch-out/$i.tif" "$grey_half"; fi
done

# An existing output stays unless -f is given; then it is replaced.
echo 'keep me' >batch-out/1.tif
run 0.5 batch-out batch/1.png
expect_status 1 "an existing output"
expect_report "tavimo-many: batch/1.png: not resized: batch-out/1.tif exists (-f replaces it)"
[[ $(cat batch-out/1.tif) == 'keep me' ]] || fail "an existing output was overwritten without -f"
run --force 0.5 batch-out batch/1.png
expect_status 0 "an existing output with --force"
expect_same batch-out/1.tif "$colour_half"
# An output name taken by a directory is never written into.
rm batch-out/3.tif && mkdir batch-out/3.tif
run -f 0.5 batch-out batch/3.png
expect_status 1 "an output name taken by a directory"
[[ -z $(ls batch-out/3.tif) ]] || fail "a result was moved into the directory batch-out/3.tif"

# A bad ratio fails every file with tavimo's own line.
run 0 ratio-out batch/1.png batch/2.png
expect_status 1 "ratio 0"
expect_report 'tavimo-many: batch/2.png: Invalid ratio "0": it must be a finite number greater than 0.'

# The threads each run gets: the usable CPUs shared among the runs, no more
# than a cgroup CPU quota allows (v2 at any level, or v1), unless the caller
# set TAVIMO_THREADS. A made-up tavimo writes the TAVIMO_THREADS it got.
printf '#!/bin/sh\necho "${TAVIMO_THREADS-unset}" >filtered.tif\n' >fake-tavimo
chmod +x fake-tavimo
cpus=$(nproc)
threads_for() {  # sysroot, then tavimo-many's options and files; prints each TAVIMO_THREADS once
  local sysroot=$1
  shift
  rm -rf threads-out
  (unset TAVIMO_THREADS; TAVIMO=$work/fake-tavimo TAVIMO_MANY_SYSROOT=$sysroot "$many" "$@") ||
    fail "the run with the made-up tavimo failed"
  cat threads-out/*.tif | sort -u | tr '\n' ' '
}
quota() {  # sysroot, /proc/self/cgroup's lines, then file=contents pairs
  local root=$work/$1 lines=$2 pair
  shift 2
  mkdir -p "$root/proc/self"
  printf '%b' "$lines" >"$root/proc/self/cgroup"
  for pair in "$@"; do
    mkdir -p "$root/sys/fs/cgroup/$(dirname "${pair%%=*}")"
    echo "${pair#*=}" >"$root/sys/fs/cgroup/${pair%%=*}"
  done
}
quota v2-parent '0::/a/b\n' cgroup.controllers= a/cpu.max='50000 100000' a/b/cpu.max='max 100000'
quota v2-none '0::/a\n' cgroup.controllers= a/cpu.max='max 100000'
quota v1 '4:cpu,cpuacct:/x\n0::/\n' cpu/x/cpu.cfs_quota_us=60000 cpu/x/cpu.cfs_period_us=100000
quota v1-none '4:cpu,cpuacct:/x\n0::/\n' cpu/x/cpu.cfs_quota_us=-1 cpu/x/cpu.cfs_period_us=100000
for case in "v2-parent 1" "v2-none $cpus" "v1 1" "v1-none $cpus" "nonexistent $cpus"; do
  read -r root expected <<<"$case"
  got=$(threads_for "$work/$root" 0.5 threads-out one.png)
  [[ $got == "$expected " ]] || fail "a single file under cgroup $root got TAVIMO_THREADS=$got, expected $expected"
done
# More jobs than CPUs: one thread each; half as many jobs as CPUs: two each.
more=()
for i in $(seq 0 "$cpus"); do more+=("$i.png"); done
got=$(threads_for "$work/nonexistent" -j "${#more[@]}" 0.5 threads-out "${more[@]}")
[[ $got == "1 " ]] || fail "more jobs than CPUs got TAVIMO_THREADS=$got, expected 1"
if ((cpus >= 2)); then
  got=$(threads_for "$work/nonexistent" -j "$((cpus / 2))" 0.5 threads-out "${more[@]}")
  [[ $got == "$((cpus / (cpus / 2))) " ]] || fail "$((cpus / 2)) jobs got TAVIMO_THREADS=$got, expected $((cpus / (cpus / 2)))"
fi
rm -rf threads-out
TAVIMO=$work/fake-tavimo TAVIMO_THREADS=7 "$many" 0.5 threads-out batch/1.png
[[ $(cat threads-out/1.tif) == 7 ]] || fail "the caller's TAVIMO_THREADS was not passed on"

# SIGTERM ends the runs under way and removes the working directory.
printf '#!/bin/sh\nexec sleep 60\n' >slow-tavimo
chmod +x slow-tavimo
TAVIMO=$work/slow-tavimo "$many" -j 2 0.5 slow-out batch/1.png batch/2.png batch/3.png 2>/dev/null &
many_pid=$!
for _ in $(seq 50); do
  [[ $(ps -o pid= --ppid "$many_pid" | wc -l) -ge 2 ]] && break
  sleep 0.1
done
runs=$(ps -o pid= --ppid "$many_pid")
kill -TERM "$many_pid"
wait "$many_pid"
status=$?
((status == 143)) || fail "tavimo-many ended by SIGTERM exited $status, expected 143"
leftovers=(slow-out/.tavimo-many.*)
[[ -e ${leftovers[0]} ]] && fail "SIGTERM left the working directory in slow-out/"
for run in $runs; do
  kill -0 "$run" 2>/dev/null && { fail "SIGTERM left the run $run behind"; kill "$run"; }
done

# Command lines that are wrong exit 2 before running anything.
for args in "" "0.5" "0.5 out" "-j 0 0.5 out x.png" "-j x 0.5 out x.png" "--bogus 0.5 out x.png"; do
  # shellcheck disable=SC2086
  run $args
  expect_status 2 "tavimo-many $args"
done
echo 'a file' >not-a-dir
run 0.5 not-a-dir batch/1.png
expect_status 2 "an OUTDIR that is a file"

# On a terminal a progress count is shown and cleared.
TERM=dumb script -qec "$(printf '%q ' "$many" 0.5 tty-out batch/1.png batch/2.png)" /dev/null >tty.txt 2>&1
grep -q '2/2 done' tty.txt || fail "no progress count on a terminal: $(cat -A tty.txt)"
[[ -f tty-out/2.tif ]] || fail "the run on a terminal wrote no tty-out/2.tif"

# Without TAVIMO, the tavimo beside the script is run, else the one on PATH.
mkdir beside
cp "$many" beside/tavimo-many
ln -s "$tool" beside/tavimo
(unset TAVIMO; PATH=/usr/bin:/bin beside/tavimo-many 0.5 beside-out batch/1.png) >/dev/null 2>&1 ||
  fail "tavimo-many did not run the tavimo beside it"
expect_same beside-out/1.tif "$colour_half"
mkdir -p path/bin path/script
cp "$many" path/script/tavimo-many
ln -s "$tool" path/bin/tavimo
(unset TAVIMO; PATH=$work/path/bin:/usr/bin:/bin path/script/tavimo-many 0.5 path-out batch/1.png) >/dev/null 2>&1 ||
  fail "tavimo-many did not run the tavimo on PATH"
expect_same path-out/1.tif "$colour_half"

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "tavimo-many: all checks passed"
