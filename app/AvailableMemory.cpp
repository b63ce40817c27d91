/*
 * Estimates how many bytes this process can still take, as the smaller of the system's figure and
 * its cgroups' figure. The cgroup side walks the directories listed for the process and keeps the
 * tightest margin. Each source reports the largest 64-bit value when it knows no bound, so taking
 * the minimum ignores it.
 */
#include "AvailableMemory.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include "CgroupHierarchy.h"

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The number a cgroup file holds; kUnlimited for "max", a missing file or
// anything else that is not a number.
std::uint64_t ReadCount(const std::string& path) {
  std::istringstream in(ReadSmallFile(path).value_or(""));
  unsigned long long value = 0;
  return in >> value ? value : kUnlimited;
}

std::uint64_t MeminfoLeft() {
  std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (!meminfo) {
    return kUnlimited;
  }
  std::uint64_t kilobytes = 0;
  bool found = false;
  char line[256];
  while (std::fgets(line, sizeof line, meminfo)) {
    unsigned long long value = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
      // Only MemAvailable makes the reading count: SwapFree alone still yields kUnlimited.
      found = true;
      kilobytes += value;
    } else if (std::sscanf(line, "SwapFree: %llu kB", &value) == 1) {
      kilobytes += value;
    }
  }
  std::fclose(meminfo);
  return found ? kilobytes * 1024 : kUnlimited;
}

}  // namespace

std::uint64_t CgroupMemoryLeft(const std::optional<std::string>& cgroupList,
                               const std::string& v2Root, const std::string& v1Root) {
  std::uint64_t left = kUnlimited;
  for (const CgroupDirectory& directory :
       CgroupDirectories(cgroupList, v2Root, v1Root, "memory")) {
    const std::uint64_t limit =
        ReadCount(directory.path + (directory.unified ? "/memory.max" : "/memory.limit_in_bytes"));
    if (limit != kUnlimited) {
      const std::uint64_t usage = ReadCount(
          directory.path + (directory.unified ? "/memory.current" : "/memory.usage_in_bytes"));
      // Usage can exceed the limit, and the unsigned subtraction would then wrap to a huge value;
      // capping usage first gives 0, as with limit 100 and usage 120. An unreadable usage counts
      // as none.
      left = std::min(left, usage == kUnlimited ? limit : limit - std::min(limit, usage));
    }
  }
  return left;
}

std::uint64_t AvailableMemoryBytes() {
  return std::min(MeminfoLeft(),
                  CgroupMemoryLeft(OwnCgroupList(), "/sys/fs/cgroup", "/sys/fs/cgroup/memory"));
}
