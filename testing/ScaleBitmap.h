#pragma once

#include <cstdint>
#include <vector>

#include <FreeImage.h>

#include "KernelTargets.h"

// Whole-bitmap resizes for tests and benchmarks to compare with: the tool
// itself never holds the destination whole, it fills the writer's rows from a
// plan (ScalePlan.h) as they are encoded. Every byte is the plan's.

// Whether source is a kind ScaleBitmap resizes: an 8-bit or 24-bit
// standard bitmap.
bool CanScaleBitmap(FIBITMAP* source);

// Every row of bitmap, row y at [y]: the table of a source held whole, for
// FillScaledRows. Throws std::bad_alloc.
std::vector<const std::uint8_t*> BitmapRows(FIBITMAP* bitmap);

// Returns a new newWidth x newHeight bitmap resampled from source (an 8-bit
// or 24-bit standard bitmap) on a kernel target that must be runnable here
// (RunnableKernelTargets), in up to `bands` bands on as many threads; the
// result depends on neither. 8-bit results get a grey-ramp palette
// (descending for a min-is-white source); the resolution is carried over.
// Returns no bitmap for a source of another kind, for sizes above INT_MAX, or
// when the library cannot allocate the destination. The caller owns the
// result and releases it with FreeImage_Unload.
FIBITMAP* ScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight, KernelTarget target,
                      unsigned bands = 1);

// How many bands are worth a thread for a destination of bytes on cpus CPUs:
// one for every 512 KiB, at most one a CPU.
unsigned BandsFor(std::uint64_t bytes, unsigned cpus);

// Fills every destination pixel from the source on a runnable target, from
// a plan kept on the caller's stack (so that a full heap costs only the
// kernel's own plans), in up to `bands` bands of rows on threads of their own
// (1: on the caller's thread alone). The bytes are the same for any number of
// bands. Both bitmaps have 1 or 3 bytes per pixel, the same for both.
void FillScaledPixels(KernelTarget target, FIBITMAP* source, FIBITMAP* destination,
                      unsigned bands = 1);
