#pragma once

#include <cstdint>

#include <FreeImage.h>

// PixelKernel.cpp is compiled once for each instruction set, each time into
// a namespace of its own; KernelTargets.cpp chooses between them and runs
// bands of rows on threads. FillScaledRows fills destination rows firstRow
// to endRow - 1 with scratch of about scratchBytes at most.
#define TAVIMO_DECLARE_PIXEL_KERNEL(name)                                                 \
  namespace name {                                                                        \
  void FillScaledRows(FIBITMAP* source, FIBITMAP* destination, std::uint32_t firstRow,   \
                      std::uint32_t endRow, std::uint64_t scratchBytes);                  \
  }

TAVIMO_DECLARE_PIXEL_KERNEL(kernel_baseline)
TAVIMO_DECLARE_PIXEL_KERNEL(kernel_avx2)
TAVIMO_DECLARE_PIXEL_KERNEL(kernel_avx512)

#undef TAVIMO_DECLARE_PIXEL_KERNEL
