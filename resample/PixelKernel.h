#pragma once

#include <FreeImage.h>

// PixelKernel.cpp is compiled once for each instruction set, each time into
// a namespace of its own; KernelTargets.cpp chooses between them.
#define TAVIMO_DECLARE_PIXEL_KERNEL(name) \
  namespace name {                        \
  void FillScaledPixels(FIBITMAP* source, FIBITMAP* destination); \
  }

TAVIMO_DECLARE_PIXEL_KERNEL(kernel_baseline)
TAVIMO_DECLARE_PIXEL_KERNEL(kernel_avx2)
TAVIMO_DECLARE_PIXEL_KERNEL(kernel_avx512)

#undef TAVIMO_DECLARE_PIXEL_KERNEL
