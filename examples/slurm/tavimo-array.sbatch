#!/bin/bash
# A Slurm job array in which each task resizes its share of a list of images
# with tavimo-many, on the CPUs the task was given.
#
#   sbatch --array=0-15 tavimo-array.sbatch LIST OUTDIR [TAVIMO-MANY ARGUMENTS]...
#   sbatch --array=0-15 /usr/share/doc/tavimo/examples/tavimo-array.sbatch photos.list thumbs --fit 256x256
#   sbatch --array=0-15 tavimo-array.sbatch photos.list half 0.5
#
# (sbatch takes the script's path: the installed one is in
# /usr/share/doc/tavimo/examples/.) LIST holds the images' paths, one a line
# (add -0 to the arguments for a list of NUL-separated names, as find -print0
# writes). The array must be 0 to N-1, every index once: task K resizes share
# K of N (tavimo-many --shard K/N), and any other array leaves shares undone,
# so each of its tasks says so and fails. Every task skips the results that
# exist, so the same command resumes a job that was cut short, and a task is
# put back in the queue when its node fails (--requeue). See docs/cluster.md.
#SBATCH --job-name=tavimo
#SBATCH --array=0-15
#SBATCH --cpus-per-task=4
#SBATCH --output=tavimo-%A_%a.out
#SBATCH --requeue
set -euo pipefail

if (($# < 3)); then
  echo "Usage: sbatch --array=0-(N-1) $0 LIST OUTDIR [TAVIMO-MANY ARGUMENTS]..." >&2
  exit 2
fi
list=$1
outdir=$2
shift 2
task=${SLURM_ARRAY_TASK_ID:?submit this script with sbatch --array=0-(N-1)}
tasks=${SLURM_ARRAY_TASK_COUNT:?submit this script with sbatch --array=0-(N-1)}
first=${SLURM_ARRAY_TASK_MIN:-0}
last=${SLURM_ARRAY_TASK_MAX:-$((tasks - 1))}
# An array of N tasks that is not 0 to N-1 (1-4, or 0-15:2) leaves some of
# the N shares to no task.
if ((first != 0 || last != tasks - 1)); then
  echo "task $task of an array of $tasks from $first to $last: shares of the $tasks would be left undone; submit --array=0-$((tasks - 1))" >&2
  exit 2
fi

# One run at a time on each CPU of the task, each run on one thread: a node
# that does not bind tasks to their CPUs shows a job all of its own.
cpus=${SLURM_CPUS_PER_TASK:-1}
export TAVIMO_THREADS=${TAVIMO_THREADS:-1}
exec tavimo-many --skip-existing --shard "$task/$tasks" -j "$cpus" --from "$list" "$@" "$outdir"
