// The tool's JPEG row decoder against FreeImage_LoadFromMemory(FIF_JPEG) on
// the same 4000 x 3000 picture (the benchmark's photo-like scene, saved by
// the library with its defaults, baseline and progressive), each making the
// library's bitmap; and on the JPEG file TAVIMO_JPEG names, if it is set.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include "JpegRowDecoder.h"
#include "TestPicture.h"

namespace {

std::vector<std::uint8_t> DrawnJpeg(int flags) {
  FIBITMAP* picture = DrawTestPicture("photo", 4000, 3000, 24);
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_JPEG, picture, memory, flags);
  BYTE* bytes = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &bytes, &size);
  // The bytes AcquireMemory hands back still belong to the memory stream, so they are copied into
  // the vector before CloseMemory frees them.
  std::vector<std::uint8_t> file(bytes, bytes + size);
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(picture);
  return file;
}

const std::vector<std::uint8_t>& Picture(int which) {
  // The first call builds all three files, whichever one it asks for, and later calls return the
  // same vectors. Both benchmarks call this before their timed loop, so drawing and saving the
  // pictures is not measured.
  static const std::vector<std::uint8_t> baseline = DrawnJpeg(0);
  static const std::vector<std::uint8_t> progressive = DrawnJpeg(JPEG_PROGRESSIVE);
  static const std::vector<std::uint8_t> named = [] {
    const char* path = std::getenv("TAVIMO_JPEG");
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    // The {} is the end-of-stream iterator. A file that cannot be opened gives an empty vector,
    // which both benchmarks check for and skip.
    return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), {}};
  }();
  return which == 0 ? baseline : which == 1 ? progressive : named;
}

void BM_FreeImageLoad(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = Picture(static_cast<int>(state.range(0)));
  if (file.empty()) {
    state.SkipWithError("no TAVIMO_JPEG");
    return;
  }
  for (auto _ : state) {
    // A stream is opened anew for each load so that reading starts at the first byte. It wraps the
    // vector's bytes, which must therefore outlive it; the const_cast is only there because the
    // library's parameter is not const.
    FIMEMORY* memory =
        FreeImage_OpenMemory(const_cast<BYTE*>(file.data()), static_cast<DWORD>(file.size()));
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
    benchmark::DoNotOptimize(FreeImage_GetBits(bitmap));
    FreeImage_Unload(bitmap);
    FreeImage_CloseMemory(memory);
  }
}

void BM_JpegRowDecoder(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = Picture(static_cast<int>(state.range(0)));
  JpegRowLayout layout;
  // This first read decides, outside the timing, whether the decoder takes the file at all. The
  // empty check comes first, so no layout is read from zero bytes.
  if (file.empty() || !ReadJpegRowLayout(file.data(), file.size(), &layout)) {
    state.SkipWithError("no TAVIMO_JPEG, or one the decoder leaves to the library");
    return;
  }
  std::uint32_t reports = 0;
  for (auto _ : state) {
    // Read again inside the loop so that parsing the headers is timed, as it is within the
    // library's load. The result needs no check, since the same bytes passed above.
    ReadJpegRowLayout(file.data(), file.size(), &layout);
    // Allocated and unloaded on each pass because the library's load also makes a new bitmap each
    // time.
    FIBITMAP* bitmap =
        FreeImage_Allocate(static_cast<int>(layout.width), static_cast<int>(layout.height),
                           static_cast<int>(layout.bitsPerPixel));
    DecodeJpegRows(file.data(), file.size(), layout, FreeImage_GetBits(bitmap),
                   [&](std::uint32_t) { ++reports; }, {});
    benchmark::DoNotOptimize(FreeImage_GetBits(bitmap));
    FreeImage_Unload(bitmap);
  }
  // Using the count after the loop keeps the compiler from dropping the callback's increments as
  // dead work.
  benchmark::DoNotOptimize(reports);
}

// 0: baseline, 1: progressive, 2: TAVIMO_JPEG.
BENCHMARK(BM_FreeImageLoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is what counts here, so work done on threads other than the calling one is included.
BENCHMARK(BM_JpegRowDecoder)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
