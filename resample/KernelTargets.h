#pragma once

#include <vector>

#include <FreeImage.h>

// The instruction sets the pixel kernel is compiled for. Every target writes
// the same bytes; they differ only in speed.
enum class KernelTarget { Baseline, Avx2, Avx512 };

// The targets built into this binary that this CPU can run, slowest first.
std::vector<KernelTarget> RunnableKernelTargets();

// The last of RunnableKernelTargets(): what ScaleBitmap uses.
KernelTarget FastestKernelTarget();

const char* KernelTargetName(KernelTarget target);

// Fills every destination pixel from the source by bilinear interpolation,
// in `bands` bands of rows, each on a thread of its own (1: on the caller's
// thread alone). The bytes are the same for any number of bands. Both
// bitmaps have 1 or 3 bytes per pixel, the same for both.
void FillScaledPixels(KernelTarget target, FIBITMAP* source, FIBITMAP* destination,
                      unsigned bands = 1);
