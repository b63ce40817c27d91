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

// Fills every destination pixel from the source by bilinear interpolation.
// Both bitmaps have 1 or 3 bytes per pixel, the same for both.
void FillScaledPixels(KernelTarget target, FIBITMAP* source, FIBITMAP* destination);
