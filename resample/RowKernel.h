#pragma once

#include <cstddef>
#include <cstdint>

#include <FreeImage.h>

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

// One kernel target's functions. make writes a plan into storage for a
// source (an 8-bit or 24-bit standard bitmap) and a destination size,
// taking what it can of its scratch from allocate; release frees what make
// took. fill writes destination rows firstRow .. firstRow + rowCount - 1,
// row firstRow + k at rows + k * pitch, reading the source bitmap's rows or,
// where table is not nullptr, the table's; it always returns true, as every
// path falls back on its stack. sourceRows gives the two source rows destination
// row i reads (the same row twice at the bottom edge).
struct RowKernel {
  void (*make)(RowPlanStorage* storage, FIBITMAP* source, unsigned newWidth, unsigned newHeight,
               ScratchAllocator allocate);
  void (*release)(RowPlanStorage* storage);
  bool (*fill)(const RowPlanStorage& storage, unsigned firstRow, unsigned rowCount,
               std::uint8_t* rows, std::ptrdiff_t pitch, const SourceRowTable* table);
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
