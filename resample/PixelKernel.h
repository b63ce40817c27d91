#pragma once

#include <cstddef>

#include <FreeImage.h>

// PixelKernel.cpp is compiled once for each kernel target, each time into a
// namespace of its own; KernelTargets.cpp chooses between them. A kernel
// starts no threads itself: it hands its bands to a BandRunner (RunBands),
// as the kernels may include no header with inline C++ functions.
using BandRunner = void (*)(unsigned bands, void (*work)(void* context, unsigned band),
                            void* context);

// Where a kernel takes its scratch (plans and sums) from: std::malloc, or
// nullptr when there is none, which every kernel survives (it falls back on
// a plainer path or on its stack) with the same bytes.
using ScratchAllocator = void* (*)(std::size_t bytes);

// Fills every destination pixel from the source, in up to `bands` bands
// that runBands runs; the bytes do not depend on the number of bands.
using PixelKernel = void (*)(FIBITMAP* source, FIBITMAP* destination, unsigned bands,
                             BandRunner runBands, ScratchAllocator allocate);

#define TAVIMO_DECLARE_PIXEL_KERNEL(name)                                                 \
  namespace name {                                                                        \
  void FillScaledPixels(FIBITMAP* source, FIBITMAP* destination, unsigned bands,          \
                        BandRunner runBands, ScratchAllocator allocate);                  \
  }
