#include "AvailableMemory.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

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

// Without /proc (a chroot, some containers): the kernel's own counts, which
// lack the page cache that MemAvailable would count as free.
std::uint64_t SysinfoLeft() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    return kUnlimited;
  }
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return (std::uint64_t{info.freeram} + info.bufferram + info.freeswap) * unit;
}

std::uint64_t MeminfoLeft() {
  std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
  if (!meminfo) {
    return SysinfoLeft();
  }
  std::uint64_t kilobytes = 0;
  bool found = false;
  char line[256];
  while (std::fgets(line, sizeof line, meminfo)) {
    unsigned long long value = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
      found = true;
      kilobytes += value;
    } else if (std::sscanf(line, "SwapFree: %llu kB", &value) == 1) {
      kilobytes += value;
    }
  }
  std::fclose(meminfo);
  return found ? kilobytes * 1024 : SysinfoLeft();
}

// What an address-space limit (ulimit -v) leaves: the limit less the
// address space in use, or half the limit where /proc cannot tell the use.
std::uint64_t AddressSpaceLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kUnlimited;
  }
  const std::uint64_t most = limit.rlim_cur;
  std::istringstream statm(ReadSmallFile("/proc/self/statm").value_or(""));
  unsigned long long pages = 0;
  if (!(statm >> pages)) {
    return most / 2;
  }
  const std::uint64_t used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return most - std::min(most, used);
}

// The value of the line "name value" of a memory.stat file, 0 when there is
// none.
std::uint64_t StatValue(const std::string& path, const std::string& name) {
  std::istringstream stat(ReadSmallFile(path).value_or(""));
  std::string key;
  unsigned long long value = 0;
  while (stat >> key >> value) {
    if (key == name) {
      return value;
    }
  }
  return 0;
}

// What a cgroup holds that the kernel will not simply drop when it needs
// room: its usage less the page cache not used lately (the working set, as
// a container's own tools count it).
std::uint64_t WorkingSet(const CgroupDirectory& directory) {
  const std::uint64_t usage = ReadCount(
      directory.path + (directory.unified ? "/memory.current" : "/memory.usage_in_bytes"));
  if (usage == kUnlimited) {
    return usage;
  }
  const std::uint64_t inactive = StatValue(
      directory.path + "/memory.stat", directory.unified ? "inactive_file" : "total_inactive_file");
  return usage - std::min(usage, inactive);
}

}  // namespace

std::uint64_t CgroupMemoryLeft(const std::optional<std::string>& cgroupList,
                               const std::string& v2Root, const std::string& v1Root) {
  std::uint64_t left = kUnlimited;
  for (const CgroupDirectory& directory : CgroupDirectories(cgroupList, v2Root, v1Root, "memory")) {
    const std::uint64_t limit =
        ReadCount(directory.path + (directory.unified ? "/memory.max" : "/memory.limit_in_bytes"));
    if (limit != kUnlimited) {
      const std::uint64_t used = WorkingSet(directory);
      left = std::min(left, used == kUnlimited ? limit : limit - std::min(limit, used));
    }
  }
  return left;
}

bool AddressSpaceLimited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

std::uint64_t CgroupOutOfMemoryKills(const std::optional<std::string>& cgroupList,
                                     const std::string& v2Root, const std::string& v1Root) {
  std::uint64_t kills = 0;
  for (const CgroupDirectory& directory : CgroupDirectories(cgroupList, v2Root, v1Root, "memory")) {
    kills +=
        StatValue(directory.path + (directory.unified ? "/memory.events" : "/memory.oom_control"),
                  "oom_kill");
  }
  return kills;
}

std::uint64_t OwnCgroupOutOfMemoryKills() {
  return CgroupOutOfMemoryKills(OwnCgroupList(), "/sys/fs/cgroup", "/sys/fs/cgroup/memory");
}

std::uint64_t UntouchedMemoryBytes() {
  return std::min(MeminfoLeft(),
                  CgroupMemoryLeft(OwnCgroupList(), "/sys/fs/cgroup", "/sys/fs/cgroup/memory"));
}

std::uint64_t AvailableMemoryBytes() {
  return std::min(UntouchedMemoryBytes(), AddressSpaceLeft());
}
