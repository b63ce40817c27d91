#include "AvailableMemory.h"

#include <cstdio>
#include <limits>

std::uint64_t AvailableMemoryBytes() {
  std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (!meminfo) {
    return std::numeric_limits<std::uint64_t>::max();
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
  return found ? kilobytes * 1024 : std::numeric_limits<std::uint64_t>::max();
}
