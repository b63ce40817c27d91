#include "AvailableMemory.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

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
  return std::min(MeminfoLeft(), CgroupMemoryLeft(ReadText("/proc/self/cgroup"), "/sys/fs/cgroup",
                                                  "/sys/fs/cgroup/memory"));
}
