#include "ScalePlan.h"

#include <climits>
#include <new>

#include "KernelTargets.h"
#include "RowKernel.h"
#include "RunBands.h"
#include "ScaleBitmap.h"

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

// What the bands of a whole-bitmap fill share.
struct WholeFill {
  const ScalePlan* plan;
  std::uint8_t* bits;
  std::ptrdiff_t pitch;
  unsigned bands;
};

// Destination rows newHeight * band / bands up to the next band's first:
// none is empty, none starts past the last row.
unsigned FirstRowOfBand(const WholeFill& fill, unsigned band) {
  return static_cast<unsigned>(std::uint64_t{fill.plan->newHeight} * band / fill.bands);
}

void FillBand(void* context, unsigned band) {
  const WholeFill& fill = *static_cast<const WholeFill*>(context);
  const unsigned first = FirstRowOfBand(fill, band);
  const unsigned end = FirstRowOfBand(fill, band + 1);
  // Every kernel falls back on its stack, so a band never fails.
  FillScaledRows(*fill.plan, first, end - first, fill.bits + std::ptrdiff_t{first} * fill.pitch,
                 fill.pitch);
}

}  // namespace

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

void FillScaledPixels(KernelTarget target, FIBITMAP* source, FIBITMAP* destination,
                      unsigned bands) {
  // The plan is kept here, so that a full heap costs the kernel's plans only.
  ScalePlan plan;
  MakePlanIn(plan, source, FreeImage_GetWidth(destination), FreeImage_GetHeight(destination),
             target);
  WholeFill fill{&plan, FreeImage_GetBits(destination),
                 static_cast<std::ptrdiff_t>(FreeImage_GetPitch(destination)), 1};
  fill.bands = bands < 1 ? 1 : bands;
  fill.bands = fill.bands < plan.newHeight ? fill.bands : (plan.newHeight > 0 ? plan.newHeight : 1);
  RunBands(fill.bands, FillBand, &fill);
  ReleasePlan(plan);
}
