/*
 * Plans a bilinear resize once, then serves rows from that plan. MakeScalePlan checks the sizes
 * and has the target's kernel write into storage; SourceRowsRead tells which source rows to
 * supply, and FillScaledRows makes the destination rows from them.
 */
#include "ScalePlan.h"

#include <climits>
#include <new>

#include "BitmapLayout.h"
#include "RowKernel.h"

struct ScalePlan {
  // The kernel that wrote storage; the same one must read and release it.
  const RowKernel* kernel;
  unsigned newHeight;
  RowPlanStorage storage;
};

namespace {

bool WithinDestination(const ScalePlan& plan, unsigned firstRow, unsigned rowCount) {
  // Subtracting avoids a wrapping sum: with newHeight 10, firstRow 8 and rowCount 4294967295,
  // firstRow + rowCount would wrap to 7 and pass, but 4294967295 <= 2 fails.
  return firstRow <= plan.newHeight && rowCount <= plan.newHeight - firstRow;
}

}  // namespace

namespace {

// Writes a plan into plan; release it with ReleasePlan.
void MakePlanIn(ScalePlan& plan, const SourceGeometry& source, unsigned newWidth,
                unsigned newHeight, KernelTarget target) {
  const KernelSizes sizes{source.width, source.height, source.bpp / 8, RowPitch(source),
                          RowBytes(newWidth, source.bpp)};
  plan.kernel = &RowKernelOf(target);
  plan.newHeight = newHeight;
  plan.kernel->make(&plan.storage, sizes, newWidth, newHeight, AllocateKernelScratch);
}

void ReleasePlan(ScalePlan& plan) { plan.kernel->release(&plan.storage); }

}  // namespace

void ScalePlanDeleter::operator()(ScalePlan* plan) const {
  if (plan) {
    // The kernel's scratch is reached through storage inside the plan, so it is freed before the
    // plan.
    ReleasePlan(*plan);
    delete plan;
  }
}

bool CanScale(const SourceGeometry& source) {
  return (source.bpp == 8 || source.bpp == 24) && source.width <= INT_MAX &&
         source.height <= INT_MAX;
}

ScalePlanPtr MakeScalePlan(const SourceGeometry& source, unsigned newWidth, unsigned newHeight,
                           KernelTarget target) {
  if (!CanScale(source) || newWidth > INT_MAX || newHeight > INT_MAX) {
    return nullptr;
  }
  ScalePlan* plan = new (std::nothrow) ScalePlan;
  if (!plan) {
    return nullptr;
  }
  MakePlanIn(*plan, source, newWidth, newHeight, target);
  return ScalePlanPtr(plan);
}

std::vector<std::uint32_t> SourceRowsRead(const ScalePlan& plan, unsigned firstRow,
                                          unsigned rowCount) {
  std::vector<std::uint32_t> read;
  if (!WithinDestination(plan, firstRow, rowCount)) {
    return read;
  }
  // Source rows grow with destination rows, so each new one is the last's neighbour or beyond.
  for (unsigned i = firstRow; i < firstRow + rowCount; ++i) {
    std::uint32_t y0 = 0;
    std::uint32_t y1 = 0;
    plan.kernel->sourceRows(plan.storage, i, &y0, &y1);
    for (const std::uint32_t y : {y0, y1}) {
      // Comparing with the last entry is enough to drop repeats: pairs (3,4), (4,5), (5,5) give 3,
      // 4, 5.
      if (read.empty() || y > read.back()) {
        read.push_back(y);
      }
    }
  }
  return read;
}

bool FillScaledRows(const ScalePlan& plan, const SourceRowTable& table, unsigned firstRow,
                    unsigned rowCount, std::uint8_t* rows, std::ptrdiff_t pitch) {
  if (!WithinDestination(plan, firstRow, rowCount) || !table.rows) {
    return false;
  }
  // Zero rows succeed without calling the kernel, even at firstRow == newHeight.
  if (rowCount > 0) {
    plan.kernel->fill(plan.storage, firstRow, rowCount, rows, pitch, table);
  }
  return true;
}
