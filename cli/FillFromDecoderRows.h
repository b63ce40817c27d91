#pragma once

#include <cstddef>
#include <cstdint>

#include "DecoderRows.h"
#include "ScalePlan.h"

// Destination rows filled from a plan whose source rows stay in the decoder:
// each call copies the source rows it reads, a window at a time, into
// buffers of its own thread, and once every destination row from some row
// up is written, the decoder gives back the source rows that no row below
// it reads. Any number of threads may fill rows at once, the same rows too.
class FillFromDecoderRows {
 public:
  // The most bytes of source rows a thread holds at once, unless a single
  // destination row reads more.
  static constexpr std::uint64_t kWindowBytes = 2u << 20;

  FillFromDecoderRows(const ScalePlan& plan, DecoderRows& source) : plan_(plan), source_(source) {}

  // FillScaledRows' bytes; false when the source rows could not be copied
  // (DecoderRows::Copy) or memory for them could not be had. Never throws.
  bool Fill(std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
            std::ptrdiff_t pitch);

  // Every destination row from firstRow up is written and is never filled
  // again. Never throws.
  void Written(std::uint32_t firstRow);

 private:
  bool FillWindows(std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
                   std::ptrdiff_t pitch);

  const ScalePlan& plan_;
  DecoderRows& source_;
};

// Makes every window of source rows from now on fail to be allocated, or
// (false) lets them be again.
void FailSourceWindowsForTesting(bool fail);

// After `allowed` more of the fills' and give-backs' allocations, the next
// `failing` fail as memory that ran out does (std::bad_alloc); the rest
// succeed again. failing 0: none fail (the default).
void FailRowAllocationsForTesting(int allowed, int failing);
