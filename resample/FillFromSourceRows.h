#pragma once

#include <cstddef>
#include <cstdint>

#include "ScalePlan.h"
#include "SourceRows.h"

// Destination rows filled from a plan whose source rows come from a
// producer (SourceRows.h): each call copies the source rows it reads, a
// slice at a time, into buffers of its own thread, and once every
// destination row from some row up is written, the producer is given back
// the source rows that no row below it reads. Any number of threads may fill
// rows at once, the same rows too.
class FillFromSourceRows {
 public:
  // The most bytes of source rows a thread holds at once (its slice),
  // unless a single destination row reads more.
  static constexpr std::uint64_t kSliceBytes = 2u << 20;

  FillFromSourceRows(const ScalePlan& plan, const SourceGeometry& geometry, SourceRows& source)
      : plan_(plan), pitch_(RowPitch(geometry)), source_(source) {}

  // FillScaledRows' bytes; false when the source rows could not be had
  // (SourceRows::Copy) or memory for them could not be. Never throws.
  bool Fill(std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
            std::ptrdiff_t pitch);

  // Every destination row from firstRow up is written and is never filled
  // again. Never throws.
  void Written(std::uint32_t firstRow);

 private:
  bool FillSlices(std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
                  std::ptrdiff_t pitch);

  const ScalePlan& plan_;
  const std::uint64_t pitch_;  // of a source row
  SourceRows& source_;
};

// Makes every slice of source rows from now on fail to be allocated, or
// (false) lets them be again.
void FailSourceSlicesForTesting(bool fail);

// After `allowed` more of the fills' and give-backs' allocations, the next
// `failing` fail as memory that ran out does (std::bad_alloc); the rest
// succeed again. failing 0: none fail (the default).
void FailRowAllocationsForTesting(int allowed, int failing);
