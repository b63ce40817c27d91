/*
 * Rounds a range of rows inwards to whole pages and has the system drop those, leaving partly
 * covered pages alone.
 */
#include "GiveBackPages.h"

#include <sys/mman.h>
#include <unistd.h>

void GiveBackPages(const std::uint8_t* start, std::uint64_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(start + bytes) / page * page;
  // With 4096-byte pages, addresses 100 to 200 round to 4096 and 0, whose unsigned difference
  // would be huge.
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}
