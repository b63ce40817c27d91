#!/usr/bin/env bash
# Starts a single-node Slurm cluster of its own (munged, slurmctld and slurmd
# from Debian's packages, configured in a temporary directory, as root),
# submits examples/slurm/tavimo-array.sbatch as an array of 4 tasks over 200
# generated images, and checks that the results are the files one tavimo-many
# run gives, byte for byte, each made once by the task whose share it is;
# then resumes the job after some results were removed. Every daemon it
# started is stopped by its pid at the end, whatever happens.
#   slurm-test.sh <build directory>
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
files=200
tasks=4
box=64x64

if (($(id -u) != 0)); then
  exec sudo -E "$0" "$@"
fi
"$repo/scripts/install-deps" slurm-wlm munge

work=$(mktemp -d /tmp/tavimo-slurm.XXXXXX)
chmod 755 "$work"
pids=()
job=
stop_cluster() {
  [[ -n $job ]] && SLURM_CONF=$work/slurm.conf scancel "$job" 2>/dev/null
  local pid _
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 100); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap stop_cluster EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The images: colour and grey noise of sizes from 40 to 439 pixels a side,
# under names with a space in some.
mkdir "$work/in"
for ((i = 0; i < files; i++)); do
  width=$((40 + i * 37 % 400)) height=$((40 + i * 53 % 400))
  name=$work/in/image-$i.ppm
  ((i % 10 == 3)) && name="$work/in/image $i.ppm"
  if ((i % 2)); then
    { printf 'P6\n%d %d\n255\n' "$width" "$height"; head -c $((width * height * 3)) /dev/urandom; } >"$name"
  else
    { printf 'P5\n%d %d\n255\n' "$width" "$height"; head -c $((width * height)) /dev/urandom; } >"${name%.ppm}.pgm"
  fi
done
find "$work/in" -type f | sort >"$work/list"

# The tool each task runs, through a stand-in that logs which task ran it
# on which file.
export PATH=$build:$PATH
cat >"$work/logging-tavimo" <<EOF
#!/bin/sh
echo "\${SLURM_ARRAY_TASK_ID:-none} \$1" >>"$work/runs.log"
exec "$build/tavimo" "\$@"
EOF
chmod +x "$work/logging-tavimo"

start=$(now)
TAVIMO=$build/tavimo tavimo-many -q --fit "$box" --from "$work/list" "$work/one-run" ||
  fail "the single tavimo-many run failed"
echo "One tavimo-many run on $(nproc) CPUs: $files files in $(seconds_since "$start") s"

# Two free ports for the daemons.
used=$(ss -Htan | awk '{ n = split($4, a, ":"); print a[n] }')
ports=()
for ((port = 20000 + RANDOM % 20000; ${#ports[@]} < 2; port++)); do
  grep -qx "$port" <<<"$used" || ports+=("$port")
done

mkdir -p "$work/munge" "$work/state" "$work/spool"
chmod 700 "$work/munge"
head -c 1024 /dev/urandom >"$work/munge/key"
chmod 400 "$work/munge/key"
/usr/sbin/munged --foreground --force --key-file="$work/munge/key" \
  --socket="$work/munge/socket" --pid-file="$work/munge/pid" \
  --seed-file="$work/munge/seed" --log-file="$work/munge/log" >"$work/munged.out" 2>&1 &
pids+=($!)
host=$(hostname -s)
cat >"$work/slurm.conf" <<EOF
ClusterName=tavimo-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
MpiDefault=none
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=tavimo-node NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=tavimo-node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf
for _ in $(seq 50); do [[ -S $work/munge/socket ]] && break; sleep 0.1; done
/usr/sbin/slurmctld -D -i -f "$SLURM_CONF" >"$work/slurmctld.out" 2>&1 &
pids+=($!)
/usr/sbin/slurmd -D -N tavimo-node -f "$SLURM_CONF" >"$work/slurmd.out" 2>&1 &
pids+=($!)
idle=0
for _ in $(seq 120); do
  [[ $(sinfo -h -n tavimo-node -o %t 2>/dev/null) == idle ]] && { idle=1; break; }
  sleep 0.5
done
if ((!idle)); then
  fail "the Slurm node did not come up"
  tail -n 20 "$work"/slurm*.log "$work/munge/log"
  exit 1
fi

# Submits the example as an array of $tasks tasks of one CPU each; waits for
# it and prints how long it took.
submit() {
  local start status
  start=$(now)
  job=$(sbatch --parsable --wait --array=0-$((tasks - 1)) --cpus-per-task=1 \
          --chdir="$work" --output="$work/task-%a.out" \
          --export=ALL,TAVIMO="$work/logging-tavimo" \
          "$repo/examples/slurm/tavimo-array.sbatch" "$work/list" "$work/array-out" --fit "$box")
  status=$?
  job=${job%%;*}
  echo "$1: an array of $tasks one-CPU tasks over $2 files in $(seconds_since "$start") s (sbatch --wait)"
  ((status == 0)) || { fail "$1: the array failed (status $status)"; cat "$work"/task-*.out; }
  job=
}

submit "Slurm" "$files"
diff <(cd "$work/one-run" && ls -A) <(cd "$work/array-out" && ls -A) >"$work/names.diff" ||
  { fail "the array's results are not the single run's files"; head "$work/names.diff"; }
for result in "$work/one-run"/*; do
  cmp -s "$result" "$work/array-out/${result##*/}" ||
    fail "array-out/${result##*/} differs from the single run's"
done
((count = $(find "$work/array-out" -type f | wc -l), count == files)) ||
  fail "the array made $count results, expected $files"
# Each file was resized once, by the task whose share holds it.
sed 's/^[^ ]* //' "$work/runs.log" | sort | uniq -d | grep -q . && fail "a file was resized twice"
(($(wc -l <"$work/runs.log") == files)) || fail "$(wc -l <"$work/runs.log") runs for $files files"
for ((task = 0; task < tasks; task++)); do
  share=$(printf '%s\0' "$work"/in/* | sed -z 's|.*/||; s|\.[^.]*$||' |
          "$build/tavimo-many-helper" shard "$task" "$tasks" | grep -c 1)
  ran=$(grep -c "^$task " "$work/runs.log")
  echo "Task $task resized $ran files"
  ((ran == share)) || fail "task $task resized $ran files, its share holds $share"
done

# Resuming: the results that were removed are made again, the others left.
removed=(image-1 image-2 "image 13" image-100 image-199)
for name in "${removed[@]}"; do rm "$work/array-out/$name.tif"; done
touch -d '2000-01-01' "$work/array-out"/*
: >"$work/runs.log"
submit "Slurm, resumed" "${#removed[@]} missing"
for name in "${removed[@]}"; do
  cmp -s "$work/one-run/$name.tif" "$work/array-out/$name.tif" || fail "the resumed job did not remake $name.tif"
done
(($(wc -l <"$work/runs.log") == ${#removed[@]})) ||
  fail "the resumed job ran $(wc -l <"$work/runs.log") resizes, expected ${#removed[@]}"
old=$(find "$work/array-out" -type f ! -newermt '2000-01-02' | wc -l)
((old == files - ${#removed[@]})) || fail "the resumed job touched results that existed"

# An array that does not run from 0 (share 0 would be undone): every task
# says so and fails, and nothing is resized.
: >"$work/runs.log"
job=$(sbatch --parsable --wait --array=1-3 --cpus-per-task=1 --chdir="$work" \
        --output="$work/wrong-%a.out" --export=ALL,TAVIMO="$work/logging-tavimo" \
        "$repo/examples/slurm/tavimo-array.sbatch" "$work/list" "$work/wrong-out" --fit "$box")
status=$?
job=
((status != 0)) || fail "an array from 1 to 3 succeeded"
for task in 1 2 3; do
  grep -qF "task $task of an array of 3 from 1 to 3: shares of the 3 would be left undone; submit --array=0-2" \
    "$work/wrong-$task.out" || fail "task $task of an array from 1 to 3 said: $(cat "$work/wrong-$task.out")"
done
[[ ! -s $work/runs.log ]] || fail "an array from 1 to 3 resized files"

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "Slurm job array: all checks passed"
