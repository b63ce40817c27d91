#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <FreeImage.h>

#include "KernelTarget.h"
#include "SourceRowTable.h"

// A resize planned once and filled row by row: the rows of a destination
// can be made in any order, on any threads, into buffers the caller gives,
// and they are always the same bytes.

// Whether source is a kind the plan resizes: an 8-bit or 24-bit standard
// bitmap.
bool CanScale(FIBITMAP* source);

struct ScalePlan;  // opaque; made once for a source and a destination size
struct ScalePlanDeleter {
  void operator()(ScalePlan*) const;
};
using ScalePlanPtr = std::unique_ptr<ScalePlan, ScalePlanDeleter>;
// nullptr when the plan's memory cannot be had, or for a source CanScale
// refuses or sizes above INT_MAX; source must outlive the plan
// and stay unchanged. The target must be runnable here (RunnableKernelTargets).
ScalePlanPtr MakeScalePlan(FIBITMAP* source, unsigned newWidth, unsigned newHeight,
                           KernelTarget target);
// Fills destination rows firstRow .. firstRow+rowCount-1 (row 0 = the bitmap's row 0, the
// buffer's start, i.e. the picture's bottom line), row firstRow+k at rows + k*pitch (pitch may
// be negative), exactly newWidth*bytesPerPixel bytes a row, nothing beyond. Runs on the calling
// thread only; any number of threads may call it at once on one plan for different rows. The
// bytes never depend on how the rows are split into calls. Returns false only for rows past
// newHeight: where its scratch is refused, every kernel falls back on a plainer path or on its
// stack, with the same bytes.
bool FillScaledRows(const ScalePlan& plan, unsigned firstRow, unsigned rowCount, std::uint8_t* rows,
                    std::ptrdiff_t pitch);

// The source rows that destination rows firstRow .. firstRow+rowCount-1 read, each once, lowest
// first (empty for rows past newHeight). A plan's source may be a bitmap whose rows lie elsewhere
// (AllocateUnreadableBitmap), given to each fill by FillScaledRowsFrom.
std::vector<std::uint32_t> SourceRowsRead(const ScalePlan& plan, unsigned firstRow,
                                          unsigned rowCount);
// FillScaledRows reading source row y at table.rows[y - table.firstRow] instead of the source
// bitmap, for every y that SourceRowsRead names for these rows; the bytes are the same.
bool FillScaledRowsFrom(const ScalePlan& plan, const SourceRowTable& table, unsigned firstRow,
                        unsigned rowCount, std::uint8_t* rows, std::ptrdiff_t pitch);
