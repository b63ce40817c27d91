#include "FillFromSourceRows.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace {

std::atomic<bool> failSlices{false};

// The allocation hook: allocations left before they fail (negative: no
// limit), and how many then fail.
std::atomic<int> allocationsBeforeFailure{-1};
std::atomic<int> allocationsToFail{0};

// Throws std::bad_alloc where the hook says this allocation fails.
void CountAllocationForTesting() {
  int left = allocationsBeforeFailure.load();
  while (left > 0 && !allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 0) {
    return;
  }
  int failing = allocationsToFail.load();
  while (failing > 0 && !allocationsToFail.compare_exchange_weak(failing, failing - 1)) {
  }
  if (failing > 0) {
    throw std::bad_alloc();
  }
}

}  // namespace

void FailSourceSlicesForTesting(bool fail) { failSlices = fail; }

void FailRowAllocationsForTesting(int allowed, int failing) {
  allocationsToFail = failing;
  allocationsBeforeFailure = failing > 0 ? allowed : -1;
}

bool FillFromSourceRows::Fill(std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
                              std::ptrdiff_t pitch) {
  // Called on the writer's threads, where nothing may throw: memory that
  // cannot be had fails the fill, which ends the run with the memory line.
  try {
    return FillSlices(firstRow, rowCount, rows, pitch);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool FillFromSourceRows::FillSlices(std::uint32_t firstRow, std::uint32_t rowCount,
                                    std::uint8_t* rows, std::ptrdiff_t pitch) {
  // Each destination row reads two source rows at most.
  const std::uint32_t step =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kSliceBytes / (2 * pitch_)));
  thread_local std::vector<std::uint8_t> slice;
  thread_local std::vector<const std::uint8_t*> table;
  for (std::uint32_t done = 0; done < rowCount; done += step) {
    const std::uint32_t first = firstRow + done;
    const std::uint32_t count = std::min(step, rowCount - done);
    CountAllocationForTesting();
    const std::vector<std::uint32_t> named = SourceRowsRead(plan_, first, count);
    if (named.empty()) {
      return false;
    }
    if (failSlices) {
      throw std::bad_alloc();
    }
    CountAllocationForTesting();
    slice.resize(named.size() * pitch_);
    CountAllocationForTesting();
    table.assign(named.back() - named.front() + 1, nullptr);
    if (!source_.Copy(named.data(), named.size(), slice.data())) {
      return false;
    }
    for (std::size_t k = 0; k < named.size(); ++k) {
      table[named[k] - named.front()] = slice.data() + k * pitch_;
    }
    if (!FillScaledRows(plan_, SourceRowTable{table.data(), named.front()}, first, count,
                        rows + std::ptrdiff_t{done} * pitch, pitch)) {
      return false;
    }
  }
  return true;
}

void FillFromSourceRows::Written(std::uint32_t firstRow) {
  if (firstRow == 0) {
    source_.GiveBackFrom(0);
    return;
  }
  // Without memory for the look-up these rows are given back with a later
  // step.
  try {
    CountAllocationForTesting();
    const std::vector<std::uint32_t> stillRead = SourceRowsRead(plan_, firstRow - 1, 1);
    if (!stillRead.empty()) {
      source_.GiveBackFrom(stillRead.back() + 1);
    }
  } catch (const std::bad_alloc&) {
  }
}
