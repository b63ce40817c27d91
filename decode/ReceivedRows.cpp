#include "ReceivedRows.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::uint64_t PageUp(std::uint64_t bytes) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Rows are given back in steps of at least this many bytes: few system calls.
constexpr std::uint64_t kLeastGivenBack = 4u << 20;

}  // namespace

ReceivedRows::~ReceivedRows() { munmap(mapping_, bytes_); }

bool ReceivedRows::Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) {
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i] >= height_) {
      return false;
    }
    std::memcpy(into + i * pitch_, mapping_ + std::uint64_t{rows[i]} * pitch_, pitch_);
  }
  return true;
}

void ReceivedRows::GiveBackFrom(std::uint32_t firstRow) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (firstRow >= givenBackFrom_ ||
      (firstRow > 0 && std::uint64_t{givenBackFrom_ - firstRow} * pitch_ < kLeastGivenBack)) {
    return;
  }
  // The pages wholly above the rows still read: the one that straddled the
  // last step's first row is now among them.
  const std::uint64_t first = PageUp(std::uint64_t{firstRow} * pitch_);
  const std::uint64_t end =
      std::min(PageUp(std::uint64_t{givenBackFrom_} * pitch_), PageUp(bytes_));
  if (end > first) {
    madvise(mapping_ + first, end - first, MADV_DONTNEED);
  }
  givenBackFrom_ = firstRow;
}
