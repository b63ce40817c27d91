#include "UsableCpus.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>

#include "CgroupHierarchy.h"
#include "ThreadsSetting.h"
#include "WholeNumber.h"

namespace {

constexpr unsigned kNoLimit = UINT_MAX;

// Far above the CPUs any kernel is built for (8192 at most today).
constexpr std::size_t kMostCpus = std::size_t{1} << 16;

// A cgroup file's text without its closing newline.
std::optional<std::string> ReadLine(const std::string& path) {
  std::optional<std::string> text = ReadSmallFile(path);
  if (text && !text->empty() && text->back() == '\n') {
    text->pop_back();
  }
  return text;
}

// The CPUs that quota microseconds in every period of that many give time
// for, rounded up; kNoLimit for a period of 0, which no kernel writes.
unsigned CpusFor(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) {
    return kNoLimit;
  }
  const std::uint64_t cpus = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, kNoLimit));
}

// v2's cpu.max: "max 100000" (no quota) or "200000 100000".
unsigned UnifiedLimit(const std::string& directory) {
  const std::optional<std::string> line = ReadLine(directory + "/cpu.max");
  const std::string::size_type space = line ? line->find(' ') : std::string::npos;
  if (space == std::string::npos) {
    return kNoLimit;
  }
  const std::optional<std::uint64_t> quota = WholeNumber(line->substr(0, space));
  const std::optional<std::uint64_t> period = WholeNumber(line->substr(space + 1));
  return quota && period ? CpusFor(*quota, *period) : kNoLimit;
}

// v1's cpu.cfs_quota_us ("-1" for no quota) and cpu.cfs_period_us.
unsigned HierarchyLimit(const std::string& directory) {
  const std::optional<std::string> quotaText = ReadLine(directory + "/cpu.cfs_quota_us");
  const std::optional<std::uint64_t> quota = quotaText ? WholeNumber(*quotaText) : std::nullopt;
  if (!quota) {
    return kNoLimit;
  }
  const std::optional<std::string> periodText = ReadLine(directory + "/cpu.cfs_period_us");
  const std::optional<std::uint64_t> period = periodText ? WholeNumber(*periodText) : std::nullopt;
  return period ? CpusFor(*quota, *period) : kNoLimit;
}

// The CPUs in the calling thread's affinity mask (0 for an empty one).
unsigned AffinityCpus(AffinityCall getAffinity) {
  for (std::size_t cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(cpus),
                                                                [](cpu_set_t* m) { CPU_FREE(m); });
    if (!mask) {
      return 1;
    }
    CPU_ZERO_S(bytes, mask.get());
    if (getAffinity(0, bytes, mask.get()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(bytes, mask.get()));
    }
    if (errno != EINVAL) {
      return 1;
    }
  }
  return 1;
}

// kNoLimit when no quota is found.
unsigned CgroupCpuLimit(const std::optional<std::string>& cgroupList, const std::string& v2Root,
                        const std::string& v1Root) {
  unsigned limit = kNoLimit;
  for (const CgroupDirectory& directory : CgroupDirectories(cgroupList, v2Root, v1Root, "cpu")) {
    limit = std::min(
        limit, directory.unified ? UnifiedLimit(directory.path) : HierarchyLimit(directory.path));
  }
  return limit;
}

// Of the CPUs of the affinity mask, as many as the quotas and TAVIMO_THREADS
// allow.
unsigned Usable(unsigned affinityCpus, unsigned quotaCpus) {
  unsigned cpus = std::min(affinityCpus, quotaCpus);
  if (const unsigned cap = ThreadsCap(); cap != 0) {
    cpus = std::min(cpus, cap);
  }
  // An empty mask still leaves one thread.
  return std::max(1u, cpus);
}

}  // namespace

unsigned UsableCpus(const CpuSources& sources) {
  return Usable(AffinityCpus(sources.getAffinity),
                CgroupCpuLimit(sources.cgroupList, sources.v2Root, sources.v1Root));
}

unsigned UsableCpus() {
  // The quotas are read once: they stay put for a run, and reading them
  // took some 30 microseconds on a 15-core AMD EPYC, a fair share of a small
  // resize. The mask is asked each time, as a thread may narrow its own.
  static const unsigned quotaCpus =
      CgroupCpuLimit(OwnCgroupList(), "/sys/fs/cgroup", "/sys/fs/cgroup/cpu");
  return Usable(AffinityCpus(sched_getaffinity), quotaCpus);
}
