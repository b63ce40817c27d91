#include "AvailableMemory.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// /proc/self/cgroup as it reads for a process at the root of both cgroup
// versions.
constexpr char kCgroupsWithoutProc[] = "0::/\n1:memory:/\n";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number a cgroup file holds; kUnlimited for "max", a missing file or
// anything else that is not a number.
std::uint64_t ReadCount(const std::string& path) {
  std::istringstream in(ReadText(path));
  unsigned long long value = 0;
  return in >> value ? value : kUnlimited;
}

// The smallest limit less usage of directory and every ancestor down to root.
std::uint64_t LeftUnder(const std::string& root, std::string relative, const char* limitName,
                        const char* usageName) {
  std::uint64_t left = kUnlimited;
  while (true) {
    const std::string directory = root + relative;
    const std::uint64_t limit = ReadCount(directory + "/" + limitName);
    if (limit != kUnlimited) {
      const std::uint64_t usage = ReadCount(directory + "/" + usageName);
      const std::uint64_t usable = usage == kUnlimited ? limit : limit - std::min(limit, usage);
      left = std::min(left, usable);
    }
    const std::string::size_type slash = relative.rfind('/');
    if (slash == std::string::npos || relative.empty()) {
      return left;
    }
    relative.erase(slash);
  }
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
  std::istringstream statm(ReadText("/proc/self/statm"));
  unsigned long long pages = 0;
  if (!(statm >> pages)) {
    return most / 2;
  }
  const std::uint64_t used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return most - std::min(most, used);
}

}  // namespace

std::uint64_t CgroupMemoryLeft(const std::string& cgroupList, const std::string& v2Root,
                               const std::string& v1Root) {
  std::uint64_t left = kUnlimited;
  std::istringstream lines(cgroupList);
  std::string line;
  // Each line is "hierarchy:controllers:path"; v2's has hierarchy 0 and no
  // controllers, v1's memory line names "memory" among its controllers.
  while (std::getline(lines, line)) {
    const std::string::size_type first = line.find(':');
    const std::string::size_type second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") {
      path.clear();
    }
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      left = std::min(left, LeftUnder(v2Root, path, "memory.max", "memory.current"));
    } else {
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) {
        if (name == "memory") {
          left = std::min(left, LeftUnder(v1Root, path, "memory.limit_in_bytes",
                                          "memory.usage_in_bytes"));
        }
      }
    }
  }
  return left;
}

std::uint64_t AvailableMemoryBytes() {
  // Without /proc the process's own cgroups cannot be named; in a container
  // the cgroup file system's root is its own cgroup.
  std::string cgroups = ReadText("/proc/self/cgroup");
  if (cgroups.empty()) {
    cgroups = kCgroupsWithoutProc;
  }
  return std::min({MeminfoLeft(), AddressSpaceLeft(),
                   CgroupMemoryLeft(cgroups, "/sys/fs/cgroup", "/sys/fs/cgroup/memory")});
}
