// Throughput of the resampler beside the plain definition and other
// bilinear resizers, in destination megapixels per second, one thread.
//   build/bench/resize_benchmark [--benchmark_filter=...]
//
// Two views: whole calls that return a new image (ScaleBitmap, Definition,
// FreeImage_Rescale, OpenCV_resize), which include allocating it, and the
// pixel loops alone writing into an image allocated once (Kernel,
// DefinitionKernel, OpenCV_resize_into). FreeImage_Allocate zeroes every
// byte it hands out, so for large results the allocation is a fixed cost of
// the same size for ScaleBitmap and Definition.

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "ReferenceScaleBitmap.h"
#include "ScaleBitmap.h"

#if defined(TAVIMO_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

FIBITMAP* RandomSource(unsigned bpp, unsigned width, unsigned height) {
  FIBITMAP* bitmap =
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bpp));
  std::mt19937 random(width + bpp);
  BYTE* bits = FreeImage_GetBits(bitmap);
  const std::size_t bytes = static_cast<std::size_t>(FreeImage_GetPitch(bitmap)) * height;
  for (std::size_t i = 0; i < bytes; ++i) {
    bits[i] = static_cast<BYTE>(random());
  }
  return bitmap;
}

// Args: bits per pixel, source width, source height, ratio x 100.
struct Job {
  FIBITMAP* source;
  unsigned newWidth;
  unsigned newHeight;
};

Job MakeJob(const benchmark::State& state) {
  const auto bpp = static_cast<unsigned>(state.range(0));
  const auto width = static_cast<unsigned>(state.range(1));
  const auto height = static_cast<unsigned>(state.range(2));
  const double ratio = static_cast<double>(state.range(3)) / 100.0;
  return {RandomSource(bpp, width, height), static_cast<unsigned>(width * ratio),
          static_cast<unsigned>(height * ratio)};
}

void CountPixels(benchmark::State& state, const Job& job) {
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(job.newWidth) * job.newHeight / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
}

// Whole calls: resize returns a new image, which the loop releases.
using Resize = std::function<FIBITMAP*(FIBITMAP*, unsigned, unsigned)>;
void WholeCalls(benchmark::State& state, const Resize& resize) {
  const Job job = MakeJob(state);
  for (auto _ : state) {
    FIBITMAP* result = resize(job.source, job.newWidth, job.newHeight);
    benchmark::DoNotOptimize(FreeImage_GetBits(result));
    FreeImage_Unload(result);
  }
  CountPixels(state, job);
  FreeImage_Unload(job.source);
}

// The pixel loops alone: fill writes every pixel of an allocated destination.
void PixelLoops(benchmark::State& state, const std::function<void(FIBITMAP*, FIBITMAP*)>& fill) {
  const Job job = MakeJob(state);
  FIBITMAP* destination =
      FreeImage_Allocate(static_cast<int>(job.newWidth), static_cast<int>(job.newHeight),
                         static_cast<int>(FreeImage_GetBPP(job.source)));
  for (auto _ : state) {
    fill(job.source, destination);
    benchmark::ClobberMemory();
  }
  CountPixels(state, job);
  FreeImage_Unload(destination);
  FreeImage_Unload(job.source);
}

FIBITMAP* RescaleBilinear(FIBITMAP* source, unsigned width, unsigned height) {
  return FreeImage_Rescale(source, static_cast<int>(width), static_cast<int>(height),
                           FILTER_BILINEAR);
}

#if defined(TAVIMO_HAVE_OPENCV)
// into: whether the result is allocated once (cv::resize then reuses it).
void OpenCvResize(benchmark::State& state, bool into) {
  cv::setNumThreads(1);
  const Job job = MakeJob(state);
  const int type = FreeImage_GetBPP(job.source) == 8 ? CV_8UC1 : CV_8UC3;
  const cv::Mat source(static_cast<int>(FreeImage_GetHeight(job.source)),
                       static_cast<int>(FreeImage_GetWidth(job.source)), type,
                       FreeImage_GetBits(job.source), FreeImage_GetPitch(job.source));
  const cv::Size size(static_cast<int>(job.newWidth), static_cast<int>(job.newHeight));
  cv::Mat kept(size, type);
  for (auto _ : state) {
    cv::Mat fresh;
    cv::Mat& result = into ? kept : fresh;
    cv::resize(source, result, size, 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(result.data);
  }
  CountPixels(state, job);
  FreeImage_Unload(job.source);
}
#endif

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"bpp", "w", "h", "ratio%"});
  for (int bpp : {8, 24}) {
    for (auto [width, height] : {std::pair{2000, 1500}, std::pair{4000, 3000}}) {
      for (int ratio : {200, 61, 137, 50}) {
        benchmark->Args({bpp, width, height, ratio});
      }
    }
  }
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

int RegisterAll() {
  for (KernelTarget target : RunnableKernelTargets()) {
    benchmark::RegisterBenchmark((std::string("ScaleBitmap/") + KernelTargetName(target)).c_str(),
                                 WholeCalls,
                                 [target](FIBITMAP* source, unsigned width, unsigned height) {
                                   return ScaleBitmap(source, width, height, target);
                                 })
        ->Apply(Sizes);
  }
  benchmark::RegisterBenchmark("Definition", WholeCalls, ReferenceScaleBitmap)->Apply(Sizes);
  benchmark::RegisterBenchmark("FreeImage_Rescale", WholeCalls, RescaleBilinear)->Apply(Sizes);
#if defined(TAVIMO_HAVE_OPENCV)
  benchmark::RegisterBenchmark("OpenCV_resize", OpenCvResize, false)->Apply(Sizes);
#endif
  for (KernelTarget target : RunnableKernelTargets()) {
    benchmark::RegisterBenchmark((std::string("Kernel/") + KernelTargetName(target)).c_str(),
                                 PixelLoops,
                                 [target](FIBITMAP* source, FIBITMAP* destination) {
                                   FillScaledPixels(target, source, destination);
                                 })
        ->Apply(Sizes);
  }
  benchmark::RegisterBenchmark("DefinitionKernel", PixelLoops, ReferenceFillPixels)->Apply(Sizes);
#if defined(TAVIMO_HAVE_OPENCV)
  benchmark::RegisterBenchmark("OpenCV_resize_into", OpenCvResize, true)->Apply(Sizes);
#endif
  return 0;
}

const int registered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
