/*
 * Scales a run of destination rows in steps: the plan names the source rows a step reads, those
 * are copied into a buffer of the thread, and a table of row pointers leads the scaling to them. A
 * failure ends the call with earlier steps already filled.
 */
#include "FillFromDecoderRows.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace {

std::atomic<bool> failWindows{false};

}  // namespace

void FailSourceWindowsForTesting(bool fail) { failWindows = fail; }

bool FillFromDecoderRows::Fill(std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
                               std::ptrdiff_t pitch) {
  // Each destination row reads two source rows at most.
  const std::uint64_t sourcePitch = source_.pitch();
  // A source pitch of 6000 bytes gives 2097152 / 12000 = 174 rows a step; with 0 for a very wide
  // row the loop would stand still.
  const std::uint32_t step =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kWindowBytes / (2 * sourcePitch)));
  thread_local std::vector<std::uint8_t> window;
  thread_local std::vector<const std::uint8_t*> table;
  for (std::uint32_t done = 0; done < rowCount; done += step) {
    const std::uint32_t first = firstRow + done;
    const std::uint32_t count = std::min(step, rowCount - done);
    const std::vector<std::uint32_t> named = SourceRowsRead(plan_, first, count);
    if (named.empty()) {
      return false;
    }
    try {
      if (failWindows) {
        throw std::bad_alloc();
      }
      window.resize(named.size() * sourcePitch);
      // Indexed by distance from the first row named, so rows that are skipped stay null.
      table.assign(named.back() - named.front() + 1, nullptr);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!source_.Copy(named, window.data())) {
      return false;
    }
    for (std::size_t k = 0; k < named.size(); ++k) {
      table[named[k] - named.front()] = window.data() + k * sourcePitch;
    }
    if (!FillScaledRowsFrom(plan_, SourceRowTable{table.data(), named.front()}, first, count,
                            rows + std::ptrdiff_t{done} * pitch, pitch)) {
      return false;
    }
  }
  return true;
}

void FillFromDecoderRows::Written(std::uint32_t firstRow) {
  if (firstRow == 0) {
    source_.GiveBackFrom(0);
    return;
  }
  // Row firstRow - 1 is the highest still to be filled, so the source rows above its last one are
  // free.
  const std::vector<std::uint32_t> stillRead = SourceRowsRead(plan_, firstRow - 1, 1);
  if (!stillRead.empty()) {
    source_.GiveBackFrom(stillRead.back() + 1);
  }
}
