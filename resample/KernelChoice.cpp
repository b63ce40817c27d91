/*
 * Keeps one process-wide kernel choice, held as an int so that a negative value can mean none yet.
 * A request passes three checks in turn, name, build and CPU, and is stored only after the last,
 * so readers never get a target that cannot run.
 */
#include "KernelChoice.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelTargets.h"

namespace {

// -1 until a target is chosen; read by every resize.
std::atomic<int> chosen{-1};

std::string NameList(const std::vector<KernelTarget>& targets) {
  std::string names;
  for (KernelTarget target : targets) {
    // The std::string conversion is needed: two plain character pointers cannot be added.
    names += (names.empty() ? "" : ", ") + std::string(KernelTargetName(target));
  }
  return names;
}

}  // namespace

KernelTarget ChosenKernelTarget() {
  // Relaxed order is enough, as no other data is published through this value.
  const int target = chosen.load(std::memory_order_relaxed);
  return target < 0 ? FastestKernelTarget() : static_cast<KernelTarget>(target);
}

std::string ChooseKernelTarget(const char* request) {
  if (!request || !*request) {
    chosen.store(static_cast<int>(FastestKernelTarget()), std::memory_order_relaxed);
    return "";
  }
  const std::string quoted = "TAVIMO_KERNEL=\"" + std::string(request) + "\"";
  for (KernelTarget target : AllKernelTargets()) {
    // The match is exact, so a different case or a stray space makes the name unknown.
    if (std::strcmp(request, KernelTargetName(target)) != 0) {
      continue;
    }
    const std::string runnable = NameList(RunnableKernelTargets());
    if (!IsKernelTargetBuilt(target)) {
      return quoted + ": this build lacks that kernel; it runs " + runnable + ".";
    }
    if (!CpuHasKernelTargetFeatures(target)) {
      return quoted + ": this CPU cannot run that kernel; it runs " + runnable + ".";
    }
    chosen.store(static_cast<int>(target), std::memory_order_relaxed);
    return "";
  }
  return quoted + " names no kernel; the kernels are " + NameList(AllKernelTargets()) + ".";
}

bool ChooseKernelFromEnvironment() {
  // An unset variable gives null, which selects the fastest target and counts as success.
  const std::string refusal = ChooseKernelTarget(std::getenv("TAVIMO_KERNEL"));
  if (!refusal.empty()) {
    std::printf("%s\n", refusal.c_str());
  }
  return refusal.empty();
}
