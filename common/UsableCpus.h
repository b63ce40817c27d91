#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sched.h>

// The threads the tool may run at once, at least 1: the CPUs of its affinity
// mask (as taskset sets it; hardware_concurrency() ignores the mask), no more
// than its cgroups' CPU quotas give time for (docker --cpus, Kubernetes
// limits), and no more than TAVIMO_THREADS asks for.
unsigned UsableCpus();

// What UsableCpus() reads besides TAVIMO_THREADS.
using AffinityCall = int (*)(pid_t, std::size_t, cpu_set_t*);
struct CpuSources {
  // sched_getaffinity or a stand-in. It is asked again with a larger mask
  // while it refuses the one it got with EINVAL (a kernel built for more CPUs
  // than cpu_set_t holds); when it fails otherwise, or the mask is empty, the
  // count is 1.
  AffinityCall getAffinity;
  // The text of /proc/<pid>/cgroup; nullopt where /proc is missing, when the
  // files of the two roots themselves count.
  std::optional<std::string> cgroupList;
  // The quota over the cgroups and their ancestors that gives the fewest CPUs
  // counts: quota / period, rounded up, at least 1. cgroup v2 under v2Root
  // (cpu.max, "max 100000" or "200000 100000"), v1 under v1Root
  // (cpu.cfs_quota_us, -1 for none, and cpu.cfs_period_us). A file missing,
  // unreadable or malformed sets no limit.
  std::string v2Root;
  std::string v1Root;
};
unsigned UsableCpus(const CpuSources& sources);
