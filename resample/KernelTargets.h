#pragma once

#include <vector>

#include <FreeImage.h>

#include "KernelTarget.h"

// Every target of the build's list, built or not, slowest first.
std::vector<KernelTarget> AllKernelTargets();

// Whether this binary holds the target's kernel (the compiler took its flags).
bool IsKernelTargetBuilt(KernelTarget target);

// Whether this CPU has every feature the target needs, built or not.
bool CpuHasKernelTargetFeatures(KernelTarget target);

// The targets built into this binary that this CPU can run, slowest first;
// baseline is always among them.
std::vector<KernelTarget> RunnableKernelTargets();

// The last of RunnableKernelTargets().
KernelTarget FastestKernelTarget();

const char* KernelTargetName(KernelTarget target);

// Fills every destination pixel from the source by bilinear interpolation
// on a runnable target, in up to `bands` bands on threads of their own (1: on
// the caller's thread alone). The bytes are the same for any number of
// bands. Both bitmaps have 1 or 3 bytes per pixel, the same for both.
void FillScaledPixels(KernelTarget target, FIBITMAP* source, FIBITMAP* destination,
                      unsigned bands = 1);

// Tests only: from now on, let `allocations` more allocations of kernel
// scratch succeed and refuse every further one, as a full heap would; a
// negative count lifts the limit.
void FailKernelScratchForTesting(int allocations);
