#include "KernelTargets.h"

#include <atomic>
#include <cstdlib>

#include "RowKernel.h"

namespace {

struct KernelTargetEntry {
  KernelTarget target;
  const char* name;
  const RowKernel* kernel;  // nullptr when not built
  bool (*cpuHasFeatures)();
};

// Allocations of kernel scratch that may still succeed; negative: all.
std::atomic<int> scratchLeft{-1};

}  // namespace

void* AllocateKernelScratch(std::size_t bytes) {
  if (scratchLeft.load() >= 0 && scratchLeft.fetch_sub(1) <= 0) {
    return nullptr;
  }
  return std::malloc(bytes);
}

void FailKernelScratchForTesting(int allocations) { scratchLeft.store(allocations); }

// This file is built without any target's flags, so the checks in the
// table run on every CPU.
#include "KernelTargetTable.inc"

namespace {

const KernelTargetEntry& EntryOf(KernelTarget target) {
  for (const KernelTargetEntry& entry : kKernelTargets) {
    if (entry.target == target) {
      return entry;
    }
  }
  return kKernelTargets[0];
}

}  // namespace

std::vector<KernelTarget> AllKernelTargets() {
  std::vector<KernelTarget> targets;
  for (const KernelTargetEntry& entry : kKernelTargets) {
    targets.push_back(entry.target);
  }
  return targets;
}

bool IsKernelTargetBuilt(KernelTarget target) { return EntryOf(target).kernel != nullptr; }

bool CpuHasKernelTargetFeatures(KernelTarget target) { return EntryOf(target).cpuHasFeatures(); }

std::vector<KernelTarget> RunnableKernelTargets() {
  std::vector<KernelTarget> targets;
  for (const KernelTargetEntry& entry : kKernelTargets) {
    if (entry.kernel && entry.cpuHasFeatures()) {
      targets.push_back(entry.target);
    }
  }
  return targets;
}

KernelTarget FastestKernelTarget() {
  // The CPU does not change while the program runs.
  static const KernelTarget fastest = RunnableKernelTargets().back();
  return fastest;
}

const char* KernelTargetName(KernelTarget target) { return EntryOf(target).name; }

const RowKernel& RowKernelOf(KernelTarget target) {
  const RowKernel* kernel = EntryOf(target).kernel;
  return kernel ? *kernel : *kKernelTargets[0].kernel;
}
