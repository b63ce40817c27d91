#include "KernelTargets.h"

#include <algorithm>
#include <cstdint>
#include <thread>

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

void FillScaledPixels([[maybe_unused]] KernelTarget target, FIBITMAP* source,
                      FIBITMAP* destination, unsigned bands) {
  auto fill = kernel_baseline::FillScaledRows;
#if defined(TAVIMO_KERNEL_AVX2)
  if (target == KernelTarget::Avx2) {
    fill = kernel_avx2::FillScaledRows;
  }
#endif
#if defined(TAVIMO_KERNEL_AVX512)
  if (target == KernelTarget::Avx512) {
    fill = kernel_avx512::FillScaledRows;
  }
#endif
  const std::uint32_t height = FreeImage_GetHeight(destination);
  bands = std::max(1u, std::min<unsigned>(bands, height));
  // All bands together keep their scratch within about 1% of the two images.
  const std::uint64_t imageBytes =
      std::uint64_t{FreeImage_GetPitch(source)} * FreeImage_GetHeight(source) +
      std::uint64_t{FreeImage_GetPitch(destination)} * height;
  const std::uint64_t scratchBytes = imageBytes / 100 / bands;
  const std::uint32_t bandRows = (height + bands - 1) / bands;
  std::vector<std::thread> threads;
  for (unsigned band = 1; band < bands; ++band) {
    const std::uint32_t first = band * bandRows;
    threads.emplace_back(fill, source, destination, first, first + bandRows, scratchBytes);
  }
  fill(source, destination, 0, bandRows, scratchBytes);
  for (std::thread& thread : threads) {
    thread.join();
  }
}
