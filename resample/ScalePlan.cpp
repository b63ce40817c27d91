#include "ScalePlan.h"

#include <climits>
#include <new>

#include "RowKernel.h"

struct ScalePlan {
  const RowKernel* kernel;
  unsigned newHeight;
  RowPlanStorage storage;
};

namespace {

// Writes a plan into plan, which the caller keeps; release it with ReleasePlan.
void MakePlanIn(ScalePlan& plan, FIBITMAP* source, unsigned newWidth, unsigned newHeight,
                KernelTarget target) {
  plan.kernel = &RowKernelOf(target);
  plan.newHeight = newHeight;
  plan.kernel->make(&plan.storage, source, newWidth, newHeight, AllocateKernelScratch);
}

void ReleasePlan(ScalePlan& plan) { plan.kernel->release(&plan.storage); }

}  // namespace

bool CanScale(FIBITMAP* source) {
  const unsigned bpp = FreeImage_GetBPP(source);
  return FreeImage_GetImageType(source) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

void ScalePlanDeleter::operator()(ScalePlan* plan) const {
  if (plan) {
    ReleasePlan(*plan);
    delete plan;
  }
}

ScalePlanPtr MakeScalePlan(FIBITMAP* source, unsigned newWidth, unsigned newHeight,
                           KernelTarget target) {
  if (!source || !CanScale(source) || newWidth > INT_MAX || newHeight > INT_MAX) {
    return nullptr;
  }
  ScalePlan* plan = new (std::nothrow) ScalePlan;
  if (!plan) {
    return nullptr;
  }
  MakePlanIn(*plan, source, newWidth, newHeight, target);
  return ScalePlanPtr(plan);
}

namespace {

bool WithinDestination(const ScalePlan& plan, unsigned firstRow, unsigned rowCount) {
  return firstRow <= plan.newHeight && rowCount <= plan.newHeight - firstRow;
}

}  // namespace

bool FillScaledRows(const ScalePlan& plan, unsigned firstRow, unsigned rowCount, std::uint8_t* rows,
                    std::ptrdiff_t pitch) {
  if (!WithinDestination(plan, firstRow, rowCount)) {
    return false;
  }
  return rowCount == 0 || plan.kernel->fill(plan.storage, firstRow, rowCount, rows, pitch, nullptr);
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
      if (read.empty() || y > read.back()) {
        read.push_back(y);
      }
    }
  }
  return read;
}

bool FillScaledRowsFrom(const ScalePlan& plan, const SourceRowTable& table, unsigned firstRow,
                        unsigned rowCount, std::uint8_t* rows, std::ptrdiff_t pitch) {
  if (!WithinDestination(plan, firstRow, rowCount) || !table.rows) {
    return false;
  }
  return rowCount == 0 || plan.kernel->fill(plan.storage, firstRow, rowCount, rows, pitch, &table);
}
