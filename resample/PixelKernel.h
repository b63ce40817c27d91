#pragma once

#include <FreeImage.h>

// PixelKernel.cpp is compiled once for each kernel target, each time into a
// namespace of its own; KernelTargets.cpp chooses between them. A kernel
// starts no threads itself: it hands its bands to a BandRunner (RunBands),
// as the kernels may include no header with inline C++ functions.
using BandRunner = void (*)(unsigned bands, void (*work)(void* context, unsigned band),
                            void* context);

// Fills every destination pixel from the source, in up to `bands` bands
// that runBands runs; the bytes do not depend on the number of bands.
using PixelKernel = void (*)(FIBITMAP* source, FIBITMAP* destination, unsigned bands,
                             BandRunner runBands);

#define TAVIMO_DECLARE_PIXEL_KERNEL(name)                                                 \
  namespace name {                                                                        \
  void FillScaledPixels(FIBITMAP* source, FIBITMAP* destination, unsigned bands,          \
                        BandRunner runBands);                                             \
  }
