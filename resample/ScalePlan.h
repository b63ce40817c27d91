#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KernelTarget.h"
#include "SourceGeometry.h"
#include "SourceRowTable.h"

// A resize planned once from the source's geometry and filled row by row:
// the rows of a destination can be made in any order, on any threads, into
// buffers the caller gives, from source rows the caller gives each call,
// and they are always the same bytes.

struct ScalePlan;  // opaque; made once for a source geometry and a destination size
struct ScalePlanDeleter {
  void operator()(ScalePlan*) const;
};
using ScalePlanPtr = std::unique_ptr<ScalePlan, ScalePlanDeleter>;

// Whether the resize takes a source of this kind: 8-bit or 24-bit, no side
// above INT_MAX.
bool CanScale(const SourceGeometry& source);

// nullptr when the plan's memory cannot be had, for a source CanScale
// refuses, or for sizes above INT_MAX. The target must be runnable here
// (RunnableKernelTargets).
ScalePlanPtr MakeScalePlan(const SourceGeometry& source, unsigned newWidth, unsigned newHeight,
                           KernelTarget target);

// The source rows that destination rows firstRow .. firstRow+rowCount-1 read, each once, lowest
// first (empty for rows past newHeight). Throws std::bad_alloc.
std::vector<std::uint32_t> SourceRowsRead(const ScalePlan& plan, unsigned firstRow,
                                          unsigned rowCount);

// Fills destination rows firstRow .. firstRow+rowCount-1 (row 0 is the picture's bottom line),
// row firstRow+k at rows + k*pitch (pitch may be negative), exactly newWidth*bytesPerPixel bytes a
// row, nothing beyond, reading source row y at table.rows[y - table.firstRow] for every y that
// SourceRowsRead names for these rows. Runs on the calling thread only; any number of threads may
// call it at once on one plan for different rows. The bytes never depend on how the rows are split
// into calls. false only for rows past newHeight or a table without rows.
bool FillScaledRows(const ScalePlan& plan, const SourceRowTable& table, unsigned firstRow,
                    unsigned rowCount, std::uint8_t* rows, std::ptrdiff_t pitch);
