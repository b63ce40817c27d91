#include "KernelTargets.h"

#include "PixelKernel.h"

namespace {

bool CanRun(KernelTarget target) {
  switch (target) {
    case KernelTarget::Baseline:
      return true;
    case KernelTarget::Avx2:
#if defined(TAVIMO_KERNEL_AVX2)
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
      return false;
#endif
    case KernelTarget::Avx512:
#if defined(TAVIMO_KERNEL_AVX512)
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
      return false;
#endif
  }
  return false;
}

}  // namespace

std::vector<KernelTarget> RunnableKernelTargets() {
  std::vector<KernelTarget> targets;
  for (KernelTarget target : {KernelTarget::Baseline, KernelTarget::Avx2, KernelTarget::Avx512}) {
    if (CanRun(target)) {
      targets.push_back(target);
    }
  }
  return targets;
}

KernelTarget FastestKernelTarget() {
  // The CPU does not change while the program runs.
  static const KernelTarget fastest = RunnableKernelTargets().back();
  return fastest;
}

const char* KernelTargetName(KernelTarget target) {
  switch (target) {
    case KernelTarget::Baseline:
      return "baseline";
    case KernelTarget::Avx2:
      return "avx2";
    case KernelTarget::Avx512:
      return "avx512";
  }
  return "unknown";
}

void FillScaledPixels(KernelTarget target, FIBITMAP* source, FIBITMAP* destination) {
  switch (target) {
#if defined(TAVIMO_KERNEL_AVX2)
    case KernelTarget::Avx2:
      return kernel_avx2::FillScaledPixels(source, destination);
#endif
#if defined(TAVIMO_KERNEL_AVX512)
    case KernelTarget::Avx512:
      return kernel_avx512::FillScaledPixels(source, destination);
#endif
    default:
      return kernel_baseline::FillScaledPixels(source, destination);
  }
}
