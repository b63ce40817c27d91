#!/usr/bin/env bash
# Runs tavimo-many on folders of good, bad and oddly named images and checks
# each result against a run of tavimo on its own, the report of every
# failure, the refusal to overwrite, the progress count and the exit status.
#   tavimo-many-test.sh <tavimo-many> <tavimo> <samples directory> [stand-in decoder]
set -u
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/checks.sh
many=$1
tool=$2
samples=$3
hostile_decoder=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export TAVIMO=$tool

source "$checks"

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
expect_report "tavimo-many: batch/1.png: not resized: batch-out/1.tif exists (-f replaces it, --skip-existing leaves it)"
[[ $(cat batch-out/1.tif) == 'keep me' ]] || fail "an existing output was overwritten without -f"
run --force 0.5 batch-out batch/1.png
expect_status 0 "an existing output with --force"
expect_same batch-out/1.tif "$colour_half"
# An output name taken by a directory is never written into.
rm batch-out/3.tif && mkdir batch-out/3.tif
run -f 0.5 batch-out batch/3.png
expect_status 1 "an output name taken by a directory"
[[ -z $(ls batch-out/3.tif) ]] || fail "a result was moved into the directory batch-out/3.tif"

# A bad ratio is refused with tavimo's own line before anything is made.
run 0 ratio-out batch/1.png batch/2.png
expect_status 2 "ratio 0"
expect_report 'tavimo-many: Invalid ratio "0": it must be a finite number greater than 0.'
[[ ! -e ratio-out ]] || fail "ratio 0 made its OUTDIR"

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

# SIGKILL, which no trap sees, still ends the runs under way (each is killed
# when the script ends), and leaves its working directory; the next run into
# OUTDIR removes it, as its lock is no longer held, and says so. A run that is
# still going keeps its own, as does one whose lock another process holds
# (as a run on another machine would) or one with no lock at all.
# The runs of the tool: the processes started by the shells tavimo-many
# starts for each file.
runs_of() {
  local shell
  for shell in $(ps -o pid= --ppid "$1"); do ps -o pid= --ppid "$shell"; done
}
TAVIMO=$work/slow-tavimo "$many" -j 2 0.5 killed-out batch/1.png batch/2.png batch/3.png 2>/dev/null &
many_pid=$!
for _ in $(seq 50); do
  (($(runs_of "$many_pid" | wc -l) >= 2)) && break
  sleep 0.1
done
runs=$(runs_of "$many_pid")
[[ -n $runs ]] || fail "no run of the tool started"
kill -KILL "$many_pid"
wait "$many_pid" 2>/dev/null
sleep 0.5
# A run that ended may stay a zombie a while, where nothing reaps orphans.
for run in $runs; do
  [[ $(ps -o stat= -p "$run") == [^Z]* ]] && { fail "SIGKILL of tavimo-many left the run $run behind"; kill "$run"; }
done
left=(killed-out/.tavimo-many.*)
((${#left[@]} == 1)) || fail "a run killed by SIGKILL left ${#left[@]} working directories"
# The next run removes it; another run leaves that run's own while it goes.
TAVIMO=$work/slow-tavimo "$many" 0.5 killed-out batch/4.png 2>live-err.txt &
live_pid=$!
for _ in $(seq 50); do
  live=$(find killed-out -mindepth 2 -maxdepth 2 -name lock ! -path "${left[0]}/lock" -printf '%h\n')
  [[ -n $live ]] && break
  sleep 0.1
done
# One whose lock another process holds, and one with no lock, made long ago.
held=killed-out/.tavimo-many.heldxx
mkdir "$held" && : >"$held/lock"
(exec {descriptor}>"$held/lock" && flock "$descriptor" && exec sleep 60) >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
  flock -n "$held/lock" true || break
  sleep 0.1
done
unlocked=killed-out/.tavimo-many.oldxxx
mkdir "$unlocked" && touch -d '1 hour ago' "$unlocked"
run 0.5 killed-out batch/5.png
expect_status 0 "a run into an OUTDIR with working directories left in it"
[[ ! -e ${left[0]} ]] || fail "the working directory ${left[0]} of a run killed by SIGKILL was not removed"
grep -qxF "tavimo-many: removed $work/${left[0]}, left by a run that has ended" live-err.txt ||
  fail "the removal of ${left[0]} was not reported: $(cat live-err.txt)"
[[ -n $live && -d $live ]] || fail "the working directory of a run still going was removed"
[[ -d $held ]] || fail "a working directory whose lock is held was removed"
[[ -d $unlocked ]] || fail "a working directory with no lock was removed"
expect_report "tavimo-many: $work/$unlocked may belong to a run that is still going; remove it once no run writes to killed-out"
grep -q heldxx err.txt && fail "a working directory whose lock is held was reported: $(cat err.txt)"
expect_same killed-out/5.tif "$colour_half"
kill "$live_pid" "$holder"
wait "$live_pid" "$holder" 2>/dev/null

# Where no lock can be had (a file system without locks; here flock itself
# fails), a run still resizes, and its working directory, left by SIGKILL,
# is not removed by the next run: nothing proves its owner gone.
mkdir -p no-locks
printf '#!/bin/sh\nexit 1\n' >no-locks/flock
chmod +x no-locks/flock
PATH=$work/no-locks:$PATH run 0.5 no-lock-out batch/1.png
expect_status 0 "a run that can take no lock"
expect_same no-lock-out/1.tif "$colour_half"
TAVIMO=$work/slow-tavimo PATH=$work/no-locks:$PATH "$many" 0.5 no-lock-out batch/3.png 2>/dev/null &
many_pid=$!
# Until its working directory is made and its run started: the flock that
# fails is a run's child too, for a moment, before the directory is made.
for _ in $(seq 300); do
  compgen -G "no-lock-out/.tavimo-many.*" >/dev/null && (($(runs_of "$many_pid" | wc -l) >= 1)) &&
    break
  sleep 0.1
done
kill -KILL "$many_pid"
wait "$many_pid" 2>/dev/null
unlocked=(no-lock-out/.tavimo-many.*)
[[ -d ${unlocked[0]} && ! -e ${unlocked[0]}/lock ]] || fail "a run that took no lock left no working directory without one"
run 0.5 no-lock-out batch/5.png
[[ -d ${unlocked[0]} ]] || fail "the working directory of a run that took no lock was removed"

# A run whose parent has already ended (it died before the run began) does
# not start: tavimo-many-tie finds another parent than the one it was given.
sh -c 'exit 0' &
gone=$!
wait "$gone"
"$(dirname "$many")/tavimo-many-tie" "$gone" touch tied-ran
status=$?
((status == 1)) || fail "a run tied to a parent that had ended exited $status, expected 1"
[[ ! -e tied-ran ]] || fail "a run tied to a parent that had ended ran"

# Where locks are not seen by other machines (an NFS mount with
# local_lock=flock, as findmnt says), a working directory whose lock is free
# is not removed, only reported once it is old.
mkdir -p nfs-bin
printf '#!/bin/sh\necho "nfs4 rw,relatime,vers=4.2,local_lock=flock"\n' >nfs-bin/findmnt
chmod +x nfs-bin/findmnt
mkdir -p nfs-out/.tavimo-many.nfsxxx
: >nfs-out/.tavimo-many.nfsxxx/lock
touch -d '1 hour ago' nfs-out/.tavimo-many.nfsxxx
PATH=$work/nfs-bin:$PATH run 0.5 nfs-out batch/1.png
expect_status 0 "a run into an OUTDIR whose locks other machines do not see"
[[ -d nfs-out/.tavimo-many.nfsxxx ]] || fail "a working directory was removed where locks are not shared"
expect_report "tavimo-many: $work/nfs-out/.tavimo-many.nfsxxx may belong to a run that is still going"
run 0.5 nfs-out2 batch/1.png
mkdir -p nfs-out2/.tavimo-many.nfsxxx && : >nfs-out2/.tavimo-many.nfsxxx/lock
run -f 0.5 nfs-out2 batch/1.png
[[ ! -e nfs-out2/.tavimo-many.nfsxxx ]] || fail "a working directory with a free lock was not removed on a local file system"

# A run that makes nothing leaves no OUTDIR it made, nor the folders above it.
run 0.5 empty-a/b/c in/text.png in/missing.png
expect_status 1 "a run in which every file fails"
[[ ! -e empty-a ]] || fail "a run that made nothing left $(find empty-a)"
mkdir kept-out
run 0.5 kept-out in/text.png
[[ -d kept-out ]] || fail "a run that made nothing removed an OUTDIR that was there before"
# --fit takes an X as well as an x.
run --fit 64X64 fit-x-out batch/1.png
expect_status 0 "--fit 64X64"
run --fit 64x64 fit-lower-out batch/1.png
expect_same fit-x-out/1.tif fit-lower-out/1.tif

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

# The width and height of a TIFF that tavimo wrote (little-endian, as it
# always writes), from its first directory's tags 256 and 257.
tiff_size() {
  local ifd count entry tag type value width= height=
  ifd=$(od -An -tu4 -j4 -N4 "$1" | tr -d ' ')
  count=$(od -An -tu2 -j"$ifd" -N2 "$1" | tr -d ' ')
  for ((entry = 0; entry < count; entry++)); do
    read -r tag type < <(od -An -tu2 -j$((ifd + 2 + entry * 12)) -N4 "$1")
    if ((type == 3)); then
      value=$(od -An -tu2 -j$((ifd + 2 + entry * 12 + 8)) -N2 "$1" | tr -d ' ')
    else
      value=$(od -An -tu4 -j$((ifd + 2 + entry * 12 + 8)) -N4 "$1" | tr -d ' ')
    fi
    ((tag == 256)) && width=$value
    ((tag == 257)) && height=$value
  done
  echo "${width}x$height"
}
# A greyscale PGM of width x height pixels of noise.
make_pgm() {
  { printf 'P5\n%d %d\n255\n' "$2" "$3"; head -c $(($2 * $3)) /dev/urandom; } >"$1"
}

# Sizes asked for: each result exactly that many pixels on the side named,
# or fitting the box with one side exact, and holding the bytes tavimo
# gives at the ratio that makes that size.
mkdir sizes
cp "$samples/sample.png" sizes/wide.png  # 160 x 120
make_pgm sizes/odd.pgm 997 13
make_pgm sizes/tall.pgm 13 997
make_pgm sizes/line.pgm 4096 2
while read -r option value file expected; do
  rm -rf size-out
  run "$option" "$value" size-out "sizes/$file"
  expect_status 0 "$option $value on $file"
  got=$(tiff_size "size-out/${file%.*}.tif")
  [[ $got == "$expected" ]] || fail "$option $value on $file made $got, expected $expected"
done <<'CASES'
--width 100 wide.png 100x75
--height 50 wide.png 66x50
--fit 256x256 wide.png 256x192
--fit 100x1000 wide.png 100x75
--fit 1000x60 wide.png 80x60
--width 256 odd.pgm 256x3
--fit 256x256 odd.pgm 256x3
--fit 256x256 tall.pgm 3x256
--height 997 tall.pgm 13x997
--width 2048 line.pgm 2048x1
--fit 4095x4095 line.pgm 4095x1
CASES
run --fit=256x256 size-out sizes/wide.png
expect_same size-out/wide.tif "$(reference "$samples/sample.png" 1.6000000000000001)"
# A size whose other side would be no pixel at all gets tavimo's own line.
run --width 1 size-out2 sizes/wide.png
expect_status 1 "--width 1 on a 160 x 120 image"
expect_report "tavimo-many: sizes/wide.png: Ratio 0.0062500000000000003 turns 160 x 120 pixels into 1 x 0: each side must be from 1 to 2147483647 pixels."
# A file that cannot be read fails as in a run of tavimo, and nothing else.
run --fit 64x64 size-out3 in/text.png sizes/wide.png
expect_status 1 "--fit with a file that is no image"
expect_report "tavimo-many: in/text.png: File \"$work/in/text.png\" not found."
[[ -f size-out3/wide.tif ]] || fail "--fit with a bad file left out the good one"

# --skip-existing leaves results that exist, resizes the rest and succeeds.
mkdir -p skip-out
echo 'keep me' >skip-out/1.tif
run --skip-existing 0.5 skip-out batch/1.png batch/2.png
expect_status 0 "--skip-existing"
[[ $(cat skip-out/1.tif) == 'keep me' ]] || fail "--skip-existing replaced an existing result"
expect_same skip-out/2.tif "$grey_half"
[[ -s err.txt ]] && fail "--skip-existing reported: $(cat err.txt)"

# --from: a list of names one a line (empty lines skipped), or NUL-separated
# with -0, from a file or from standard input, after those on the command line.
mkdir listed
for name in 'a b.png' $'new\nline.png' 'plain.png'; do cp "$samples/sample.png" "listed/$name"; done
printf '%s\n' 'listed/a b.png' '' 'listed/plain.png' >list.txt
run --from list.txt 0.5 from-out batch/2.png
expect_status 0 "--from a list of lines"
for name in 'a b' plain; do expect_same "from-out/$name.tif" "$colour_half"; done
expect_same from-out/2.tif "$grey_half"
printf '%s\0' listed/* | "$many" -0 --from - 0.5 from-null-out >out.txt 2>err.txt
status=$?
expect_status 0 "-0 --from -"
expect_same "from-null-out/new"$'\n'"line.tif" "$colour_half"
run --from missing-list.txt 0.5 from-missing-out
expect_status 2 "--from a list that does not exist"
[[ ! -e from-missing-out ]] || fail "--from a missing list made its OUTDIR"
: >empty-list
run --from empty-list 0.5 from-empty-out
expect_status 0 "--from an empty list"

# --shard K/N: the shares of N runs together hold every file once, whatever
# the order of the list; files that would give one name share a share.
mkdir shard-in
for i in $(seq 1 40); do ln -s "$samples/sample.png" "shard-in/$i.png"; done
ln -s "$samples/sample.png" shard-in/1.jpg
for k in 0 1 2 3; do
  run --shard "$k/4" -q 0.5 "shard-out-$k" shard-in/*
  ls "shard-out-$k" >"shard-$k.txt" 2>/dev/null
  printf '%s\n' shard-in/* | sort -r | "$many" --from - --shard "$k/4" 0.5 "shard-reversed-$k" 2>/dev/null
  ls "shard-reversed-$k" 2>/dev/null | cmp -s - "shard-$k.txt" ||
    fail "share $k/4 of the list in reverse order holds other files"
done
sort shard-[0-3].txt | uniq -d | grep -q . && fail "a result is in more than one share"
((count = $(cat shard-[0-3].txt | wc -l), count == 40)) || fail "the shares hold $count results, expected 40"
grep -l '^1.tif$' shard-[0-3].txt >shard-of-1
[[ $(wc -l <shard-of-1) == 1 ]] || fail "1.tif is in $(wc -l <shard-of-1) shares"
run --shard 3/4 0.5 shard-one-out shard-in/1.png
[[ $status == 0 || $status == 1 ]] || fail "--shard 3/4 of one file exited $status"

# -q reports failures only: no count at the end, no progress on a terminal.
run -q 0.5 quiet-out in/text.png batch/1.png
expect_status 1 "-q with a failure"
expect_report "tavimo-many: in/text.png: File"
grep -q 'files failed' err.txt && fail "-q printed the count of failures"
TERM=dumb script -qec "$(printf '%q ' "$many" -q 0.5 quiet-tty batch/1.png batch/2.png)" /dev/null >tty.txt 2>&1
grep -q 'done' tty.txt && fail "-q showed a progress count: $(cat -A tty.txt)"

run --version
expect_status 0 "--version"
[[ $(cat out.txt) == "tavimo-many (tavimo) "[0-9]* ]] || fail "--version printed $(cat out.txt)"

# Wrong values are refused with a line and exit status 2, before OUTDIR is
# made; a ratio that is a percentage, or a file, gets a hint.
cp "$samples/sample.png" a.png
while IFS='|' read -r args message; do
  rm -rf bad-out
  eval "run $args"
  expect_status 2 "tavimo-many $args"
  expect_report "$message"
  [[ ! -e bad-out ]] || fail "tavimo-many $args made bad-out"
  grep -q 'line [0-9]' err.txt && fail "tavimo-many $args gave a line of bash's: $(cat err.txt)"
done <<'CASES'
-j 9223372036854775808 0.5 bad-out a.png|the number of jobs must be a whole number from 1 to 4096, not 9223372036854775808
-j 4097 0.5 bad-out a.png|not 4097
-j 08 0.5 bad-out a.png|not 08
--jobs= 0.5 bad-out a.png|not 
--width 0 bad-out a.png|--width must be a whole number of pixels from 1 to 2147483647, not 0
--height 2147483648 bad-out a.png|not 2147483648
--width abc bad-out a.png|not abc
--fit 256 bad-out a.png|--fit must be WxH
--fit 0x5 bad-out a.png|not 0x5
--fit 5x99999999999 bad-out a.png|not 5x99999999999
--width 5 --fit 5x5 bad-out a.png|only one of --width, --height and --fit
--shard 4/4 0.5 bad-out a.png|--shard must be K/N with N from 1 to 2147483647 and K from 0 to N-1, not 4/4
--shard 1 0.5 bad-out a.png|not 1
--shard -1/4 0.5 bad-out a.png|not -1/4
--shard 0/0 0.5 bad-out a.png|not 0/0
--force=1 0.5 bad-out a.png|--force takes no value
-f --skip-existing 0.5 bad-out a.png|-f and --skip-existing cannot both be given
50% bad-out a.png|The ratio "50%" is read as 50, not as a percentage: did you mean 0.5?
a.png 0.5 bad-out|the ratio a.png names a file: the arguments are RATIO OUTDIR FILE...
abc bad-out a.png|Invalid ratio "abc": it must be a finite number greater than 0.
--from|--from needs a value
--shard= 0.5 bad-out a.png|not 
--from= 0.5 bad-out a.png|cannot read the list
CASES
# A directory of that name that is also a ratio is taken as the ratio.
mkdir 0.5
run 0.5 dir-ratio-out a.png
expect_status 0 "a ratio that also names a directory"

# TAVIMO naming no program: a clean line of its own.
TAVIMO=/nonexistent "$many" 0.5 nonexistent-out a.png >out.txt 2>err.txt
status=$?
expect_status 2 "TAVIMO=/nonexistent"
expect_report "tavimo-many: TAVIMO=/nonexistent is not a program that can be run"
[[ $(wc -l <err.txt) == 1 ]] || fail "TAVIMO=/nonexistent printed $(cat err.txt)"

# An output name longer than a name may be gets the system's own reason, not
# "exists"; an input of 255 bytes can give one.
long=$(printf 'l%.0s' $(seq 253)).p
cp "$samples/sample.png" "$long"
run 0.5 long-out "$long"
expect_status 1 "an output name of 257 bytes"
expect_report "is longer than the 255 bytes a name may have (File name too long)"
grep -q exists err.txt && fail "a name too long was reported as existing"

# Control characters in names and in the tool's lines are shown as the tool
# shows them, \x1b, and a line break as \x0a, on the line that reports them.
mkdir ctl
echo 'not an image' >ctl/$'\e[31mred.png'
echo 'not an image' >ctl/$'new\nline.png'
echo 'not an image' >ctl/$'c1\xc2\x9bcsi.png'
echo 'not an image' >ctl/$'lone\x9bcsi.png'
run 0.5 ctl-out ctl/*
expect_status 1 "names with control characters"
grep -q $'\e' err.txt && fail "an escape character reached the report: $(cat -A err.txt)"
expect_report 'tavimo-many: ctl/\x1b[31mred.png: File "'"$work"'/ctl/\x1b[31mred.png" not found.'
expect_report 'tavimo-many: ctl/new\x0aline.png: File "'"$work"'/ctl/new\x0aline.png" not found.'
expect_report 'tavimo-many: ctl/c1\xc2\x9bcsi.png: File "'"$work"'/ctl/c1\xc2\x9bcsi.png" not found.'
grep -q $'\xc2\x9b' err.txt && fail "a C1 control character reached the report: $(cat -A err.txt)"
expect_report 'tavimo-many: ctl/lone\x9bcsi.png: File "'"$work"'/ctl/lone\x9bcsi.png" not found.'
grep -q $'\x9b' err.txt && fail "a lone C1 byte reached the report: $(cat -A err.txt)"
[[ $(wc -l <err.txt) == 5 ]] || fail "a line break in a name split a report line: $(cat -A err.txt)"

# A decoder that floods its reports (testing/HostileDecoder.cpp): the tool
# ends it at its cap of 256 KiB, some 25,000 lines, which tavimo-many passes
# on without starting a process for each (that took minutes).
if [[ -n $hostile_decoder ]]; then
  mkdir flood
  cp "$samples/sample.png" flood/in.png
  printf flood-empty >flood-action
  LD_PRELOAD=$hostile_decoder timeout 60 "$many" 0.5 flood-out flood/in.png \
    >out.txt 2>err.txt 9<flood-action
  status=$?
  expect_status 1 "a decoder that floods its reports"
  expect_report "tavimo-many: flood/in.png: File \"$work/flood/in.png\" could not be decoded: the image library reported more than 262144 bytes."
fi

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "tavimo-many: all checks passed"
