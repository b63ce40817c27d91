#pragma once

#include <vector>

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

// Tests only: from now on, let `allocations` more allocations of kernel
// scratch succeed and refuse every further one, as a full heap would; a
// negative count lifts the limit.
void FailKernelScratchForTesting(int allocations);
