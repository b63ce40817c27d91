#pragma once

#include <string>

#include "KernelTarget.h"

// The kernel target the tool plans its resize on: the fastest this CPU runs,
// unless ChooseKernelTarget chose another.
KernelTarget ChosenKernelTarget();

// Chooses the target that `request` names, a value of TAVIMO_KERNEL: null or
// empty means the fastest this CPU runs. Returns "" when chosen; for a name
// of no target, of one not built, or of one this CPU cannot run, returns the
// line that says so (without its newline) and leaves the choice as it was.
std::string ChooseKernelTarget(const char* request);

// ChooseKernelTarget(getenv("TAVIMO_KERNEL")); a refusal is printed on
// standard output and gives false.
bool ChooseKernelFromEnvironment();
