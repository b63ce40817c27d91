// Bilinear interpolation of destination rows, compiled once per kernel
// target into the namespace TAVIMO_KERNEL_NAMESPACE, with that target's
// operations (TAVIMO_KERNEL_OPS, from the file TAVIMO_KERNEL_OPS_FILE) and
// compiler flags. Neither this file nor its parts include a header with
// inline C++ functions: the linker keeps one copy of each such function for
// the whole program and could pick an AVX-512 one for the baseline kernel.
// (What the parts define sits in an unnamed namespace, which no other file
// shares.)
//
// Every destination byte is trunc(v) with
//   u = (C * gx + D * fx) * fy,  w = (Bn * fx + A * gx) * gy,  v = u + w,
// each operation rounded to double on its own. The parts, in the order
// they are included:
//   Layout.inc        sizes and byte offsets the others share
//   Ops<Target>.inc   the target's operations on registers and bytes
//   Plan.inc          the plan: where each row and element reads, on every target
//   DoubleLoops.inc   the definition's arithmetic in doubles, on every target
//   CopyLoops.inc     halving and picking, where every weight is 0 or 1
//   IntegerLoops.inc  exact integer arithmetic, where weights are multiples of 1/128
//   FloatLoops.inc    single precision with a margin, elsewhere
// and this file chooses between the paths (PlanPath) once, for every row.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "RowKernel.h"

// The helpers of the inner loops are small; a call to one would cost more
// than its work.
#define TAVIMO_ALWAYS_INLINE inline __attribute__((always_inline))

#include "Layout.inc"
#include TAVIMO_KERNEL_OPS_FILE

namespace TAVIMO_KERNEL_NAMESPACE {
namespace {
using Ops = TAVIMO_KERNEL_OPS;
}  // namespace
}  // namespace TAVIMO_KERNEL_NAMESPACE

#include "Plan.inc"
#include "DoubleLoops.inc"
#include "CopyLoops.inc"
#include "IntegerLoops.inc"
#include "FloatLoops.inc"

namespace TAVIMO_KERNEL_NAMESPACE {
namespace {

static_assert(sizeof(Job) <= sizeof(RowPlanStorage), "a plan fits its storage");

// Every path, in the order tried: the first whose conditions hold, whose
// operations the target has and whose plan fits the budget fills every row.
template <typename O>
void PlanPath(Job& job, std::uint64_t budget) {
  // Halving and picking need no plan of quads: at whole steps, making one
  // would cost a good part of the copy.
  if (O::HalvesRowsOf(job.bytesPerPixel) && CanHalve(job)) {
    job.path = Path::Halving;
    return;
  }
  if constexpr (O::kPickBlocks) {
    if (PlanPicking(job, budget)) {
      job.path = Path::Picking;
      return;
    }
  }
  // The faster paths fall back on the quads where a call finds no scratch.
  const std::uint64_t planBytes = PlanBytes(QuadsFor(job.newWidth * job.bytesPerPixel));
  job.heapPlans[0] = planBytes <= budget ? job.allocate(planBytes + kAlignment) : nullptr;
  if (job.heapPlans[0]) {
    Quad* quads = reinterpret_cast<Quad*>(AlignUp(job.heapPlans[0]));
    job.plan = quads;
    job.planShape = PlanColumns(job, 0, job.newWidth, quads);
    job.path = Path::Quads;
    if constexpr (O::kIntegerOctets) {
      if (PlanIntegerOctets(job, budget)) {
        job.path = Path::IntegerOctets;
        return;
      }
    }
    if constexpr (O::kFloatOctets) {
      if (PlanFloatLoops(job, budget)) {
        job.path = Path::FloatOctets;
      }
    }
    return;
  }
  // Very wide, short images: each call plans the columns strip by strip,
  // keeping a strip's plan and sums within the budget, and has a strip of
  // kMinStripPixels at least.
  const std::uint64_t perPixel = (PlanBytes(1) + SumsBytes(1)) * job.bytesPerPixel / kQuad + 1;
  const std::uint64_t pixels = budget / perPixel;
  job.stripPixels = pixels < kMinStripPixels ? kMinStripPixels
                    : pixels < job.newWidth  ? static_cast<std::uint32_t>(pixels)
                                             : job.newWidth;
  job.path = Path::ColumnStrips;
}

template <typename O>
void FillOnPath(const Job& job, std::uint32_t firstRow, std::uint32_t endRow, const RowsOut& out) {
  switch (job.path) {
    case Path::Nothing:
      break;
    case Path::Halving:
      FillHalvedRows<O>(job, firstRow, endRow, out);
      break;
    case Path::Picking:
      if constexpr (O::kPickBlocks) {
        FillPickedRows<O>(job, firstRow, endRow, out);
      }
      break;
    case Path::IntegerOctets:
      if constexpr (O::kIntegerOctets) {
        FillIntegerRows<O>(job, firstRow, endRow, out);
      }
      break;
    case Path::FloatOctets:
      if constexpr (O::kFloatOctets) {
        FillFloatRows<O>(job, firstRow, endRow, out);
      }
      break;
    case Path::Quads:
      FillQuadRows(job, firstRow, endRow, out);
      break;
    case Path::ColumnStrips:
      FillColumnStrips(job, firstRow, endRow, out);
      break;
  }
}

void PlanJob(Job& job, const KernelSizes& sizes, unsigned newWidth, unsigned newHeight,
             ScratchAllocator allocate) {
  job.allocate = allocate;
  job.path = Path::Nothing;
  job.sourceWidth = sizes.sourceWidth;
  job.sourceHeight = sizes.sourceHeight;
  job.newWidth = newWidth;
  job.newHeight = newHeight;
  if (job.sourceWidth == 0 || job.sourceHeight == 0 || job.newWidth == 0 || job.newHeight == 0) {
    return;
  }
  job.bytesPerPixel = sizes.bytesPerPixel;
  job.sx = static_cast<double>(job.sourceWidth) / static_cast<double>(job.newWidth);
  job.sy = static_cast<double>(job.sourceHeight) / static_cast<double>(job.newHeight);
  // The two images as the library would lay them out, whether or not they
  // are ever held whole.
  const std::uint64_t imageBytes =
      sizes.sourcePitch * job.sourceHeight + sizes.destinationPitch * job.newHeight;
  PlanPath<Ops>(job, imageBytes / 100 > kMinScratchBudget ? imageBytes / 100 : kMinScratchBudget);
}

// A Job is trivially copied in and out of its storage, so that no header's
// placement new is needed.
Job JobIn(const RowPlanStorage& storage) {
  Job job;
  std::memcpy(&job, storage.bytes, sizeof job);
  return job;
}

void MakeRowPlan(RowPlanStorage* storage, const KernelSizes& sizes, unsigned newWidth,
                 unsigned newHeight, ScratchAllocator allocate) {
  Job job{};
  PlanJob(job, sizes, newWidth, newHeight, allocate);
  std::memcpy(storage->bytes, &job, sizeof job);
}

void ReleaseRowPlan(RowPlanStorage* storage) {
  const Job job = JobIn(*storage);
  std::free(job.heapPlans[0]);
  std::free(job.heapPlans[1]);
}

// Every path falls back on its stack, so a call never fails.
void FillRowsOfPlan(const RowPlanStorage& storage, unsigned firstRow, unsigned rowCount,
                    std::uint8_t* rows, std::ptrdiff_t pitch, const SourceRowTable& table) {
  Job job = JobIn(storage);
  job.sourceTable = table;
  FillOnPath<Ops>(job, firstRow, firstRow + rowCount, RowsOut{rows, pitch, firstRow});
}

void SourceRowsOfRow(const RowPlanStorage& storage, unsigned i, std::uint32_t* y0,
                     std::uint32_t* y1) {
  const RowSource rows = SourceRowsOf(JobIn(storage), i);
  *y0 = rows.y0;
  *y1 = rows.y1;
}

}  // namespace

extern const RowKernel kRowKernel = {MakeRowPlan, ReleaseRowPlan, FillRowsOfPlan, SourceRowsOfRow};

}  // namespace TAVIMO_KERNEL_NAMESPACE
