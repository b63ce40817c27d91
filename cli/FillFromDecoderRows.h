#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "DecoderRows.h"
#include "ScalePlan.h"

// Destination rows filled from a plan whose source rows stay in the decoder:
// each call copies the source rows it reads, a window at a time, into
// buffers of its own thread, and once every destination row above some row
// is filled, the decoder gives back the source rows that no row below it
// reads. Any number of threads may fill different rows at once.
class FillFromDecoderRows {
 public:
  // The most bytes of source rows a thread holds at once, unless a single
  // destination row reads more.
  static constexpr std::uint64_t kWindowBytes = 2u << 20;

  FillFromDecoderRows(const ScalePlan& plan, unsigned newHeight, DecoderRows& source)
      : plan_(plan), source_(source), frontier_(newHeight) {}

  // FillScaledRows' bytes; false when the source rows could not be copied
  // (DecoderRows::Copy) or their buffers had.
  bool Fill(std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
            std::ptrdiff_t pitch);

 private:
  void Filled(std::uint32_t firstRow, std::uint32_t rowCount);

  const ScalePlan& plan_;
  DecoderRows& source_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> filledByEnd_;  // first row of each call, by its end
  std::uint32_t frontier_;  // every destination row from here up is filled
};
