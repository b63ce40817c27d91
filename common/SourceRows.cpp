/*
 * Prints the loss report at most once and copies requested rows out of a bitmap in memory.
 */
#include "SourceRows.h"

#include <cstring>

void SourceRows::ReportLoss() {
  std::lock_guard<std::mutex> lock(reportMutex_);
  if (!reported_ && lossReport_) {
    lossReport_();
  }
  // Set even with no report installed, so one installed later stays silent.
  reported_ = true;
}

bool MemoryRows::Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) {
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i] >= height_) {
      return false;
    }
    std::memcpy(into + i * pitch_, bits_ + rows[i] * pitch_, pitch_);
  }
  return true;
}
