#pragma once

#include <cstddef>
#include <cstdint>

#include "KernelTarget.h"
#include "SourceRowTable.h"

// kernel/RowKernel.cpp is compiled once for each kernel target, each time into a
// namespace of its own; KernelTargets.cpp chooses between them. This header
// holds only types and declarations, as the kernels may include no header
// with inline C++ functions.

// Where a kernel takes its scratch (plans and sums) from: std::malloc, or
// nullptr when there is none, which every kernel survives (it falls back on
// a plainer path or on its stack) with the same bytes.
using ScratchAllocator = void* (*)(std::size_t bytes);

// Room for a kernel's plan of rows, which the caller keeps (on its stack
// where the heap has none); the kernel's own plans hang from it.
struct alignas(64) RowPlanStorage {
  unsigned char bytes[512];
};

// The sizes a kernel plans with: the source's, its bytes a pixel (1 or 3,
// the destination's too), and the bytes of a source row and of a
// destination row as the library lays them out.
struct KernelSizes {
  std::uint32_t sourceWidth;
  std::uint32_t sourceHeight;
  std::uint32_t bytesPerPixel;
  std::uint64_t sourcePitch;
  std::uint64_t destinationPitch;
};

// One kernel target's functions. make writes a plan into storage for a
// source and a destination size, taking what it can of its scratch from
// allocate; release frees what make took. fill writes destination rows
// firstRow .. firstRow + rowCount - 1, row firstRow + k at rows + k * pitch,
// reading each source row from the table; it always succeeds, falling back
// on plainer paths or its stack where scratch is refused. sourceRows gives
// the two source rows destination row i reads (the same row twice at the
// bottom edge).
struct RowKernel {
  void (*make)(RowPlanStorage* storage, const KernelSizes& sizes, unsigned newWidth,
               unsigned newHeight, ScratchAllocator allocate);
  void (*release)(RowPlanStorage* storage);
  void (*fill)(const RowPlanStorage& storage, unsigned firstRow, unsigned rowCount,
               std::uint8_t* rows, std::ptrdiff_t pitch, const SourceRowTable& table);
  void (*sourceRows)(const RowPlanStorage& storage, unsigned i, std::uint32_t* y0,
                     std::uint32_t* y1);
};

// The kernel of a target, or baseline's where that target is not built.
const RowKernel& RowKernelOf(KernelTarget target);

// The allocator of kernel scratch (FailKernelScratchForTesting limits it).
void* AllocateKernelScratch(std::size_t bytes);

#define TAVIMO_DECLARE_ROW_KERNEL(name) \
  namespace name {                      \
  extern const RowKernel kRowKernel;    \
  }
