// Throughput of the TIFF writer's LZW strip encoder beside libtiff's own
// encoder on the same rows, one thread, in MB (10^6 bytes) of raw rows a
// second:
//   build/bench/lzw_benchmark [--benchmark_filter=...]
//
// The rows are the images that the README's whole runs write: a photo-like
// 4000 x 3000 picture (make_test_image's "photo"), saved as a JPEG of the
// library's default quality and read back, resized by 2 and by 0.5; the
// same picture resized by 1.37 (a PNG is the picture itself); its grey
// version resized by 2. Each is encoded whole, strip by strip as the file
// holds them (libtiff's default strip size).
//
// writer/...: the whole TIFF writer (WriteFastTiff, as the tool saves,
// without the fsync) into a temporary file, on 1, 2, 4 and all usable
// threads: the save of a 2000 x 1500 result among them. The tool saves
// once, so time the saves one by one (--benchmark_min_time=0.001
// --benchmark_repetitions=21: each repetition one save) rather than back to
// back, where the threads' stacks and the freed memory are still at hand.
//
// tavimo: LzwStripEncoder straight from the bitmap (bottom-up, B, G, R),
// differencing and reordering as it reads, in chunks of strips as the writer
// hands them out. libtiff: TIFFWriteEncodedStrip into a file that throws
// the bytes away, from rows already in the file's order (that copy is not
// timed), with the same differencing.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <FreeImage.h>

#include "FastTiffWriter.h"
#include "LibtiffLzw.h"
#include "LzwEncoder.h"
#include "KernelTargets.h"
#include "ScaleBitmap.h"
#include "TestPicture.h"
#include "UsableCpus.h"
#include "WriteFastTiff.h"

namespace {

struct Job {
  const char* name;
  bool jpeg;
  unsigned bpp;
  double ratio;
};

const Job kJobs[] = {
    {"JPEG_x2", true, 24, 2},
    {"JPEG_x0.5", true, 24, 0.5},
    {"RGB_PNG_x1.37", false, 24, 1.37},
    {"grey_PNG_x2", false, 8, 2},
};

// The resized images, made once.
FIBITMAP* Result(const Job& job) {
  static std::map<std::string, FIBITMAP*> results;
  FIBITMAP*& result = results[job.name];
  if (!result) {
    FIBITMAP* picture = DrawTestPicture("photo", 4000, 3000, job.bpp);
    if (job.jpeg) {
      FIMEMORY* memory = FreeImage_OpenMemory();
      FreeImage_SaveToMemory(FIF_JPEG, picture, memory, 0);
      FreeImage_SeekMemory(memory, 0, SEEK_SET);
      FIBITMAP* decoded = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
      FreeImage_CloseMemory(memory);
      FreeImage_Unload(picture);
      picture = decoded;
    }
    result = ScaleBitmap(picture, static_cast<unsigned>(4000 * job.ratio),
                         static_cast<unsigned>(3000 * job.ratio), FastestKernelTarget());
    FreeImage_Unload(picture);
  }
  return result;
}

std::uint32_t Samples(FIBITMAP* image) { return FreeImage_GetBPP(image) / 8; }

std::uint64_t RawBytes(FIBITMAP* image) {
  return std::uint64_t{FreeImage_GetWidth(image)} * Samples(image) * FreeImage_GetHeight(image);
}

void Tavimo(benchmark::State& state, const Job& job) {
  FIBITMAP* image = Result(job);
  const std::uint32_t width = FreeImage_GetWidth(image);
  const std::uint32_t height = FreeImage_GetHeight(image);
  const std::uint32_t samples = Samples(image);
  const std::uint32_t rowsPerStrip = LibtiffDefaultRowsPerStrip(width, samples);
  const std::uint64_t stripBytes = std::uint64_t{rowsPerStrip} * width * samples;
  constexpr std::uint32_t kChunkStrips = 16;
  const std::uint64_t room = LzwEncodedBound(stripBytes);
  std::vector<std::uint8_t> out(room * kChunkStrips);
  std::vector<LzwStrip> strips(kChunkStrips);
  LzwRowLayout layout;
  layout.width = width;
  layout.samples = samples;
  layout.pitch = -static_cast<std::ptrdiff_t>(FreeImage_GetPitch(image));
  const std::uint8_t* top = FreeImage_GetScanLine(image, static_cast<int>(height - 1));
  LzwStripEncoder encoder;
  std::uint64_t encoded = 0;
  for (auto _ : state) {
    encoded = 0;
    for (std::uint32_t row = 0; row < height;) {
      std::size_t count = 0;
      for (; count < kChunkStrips && row < height; ++count, row += rowsPerStrip) {
        strips[count].top = top + layout.pitch * static_cast<std::ptrdiff_t>(row);
        strips[count].rows = std::min(rowsPerStrip, height - row);
        strips[count].out = out.data() + count * room;
      }
      encoder.Encode(layout, strips.data(), count);
      for (std::size_t s = 0; s < count; ++s) {
        encoded += strips[s].encodedBytes;
      }
    }
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(RawBytes(image)),
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = static_cast<double>(RawBytes(image)) / static_cast<double>(encoded);
}

void Libtiff(benchmark::State& state, const Job& job) {
  FIBITMAP* image = Result(job);
  const std::uint32_t width = FreeImage_GetWidth(image);
  const std::uint32_t height = FreeImage_GetHeight(image);
  const std::uint32_t samples = Samples(image);
  const std::size_t rowBytes = std::size_t{width} * samples;
  std::vector<std::uint8_t> rows(rowBytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(image, static_cast<int>(height - 1 - y));
    std::uint8_t* out = rows.data() + y * rowBytes;
    for (std::size_t i = 0; i < rowBytes; i += samples) {
      for (std::uint32_t c = 0; c < samples; ++c) {
        out[i + c] = line[i + (samples == 3 ? 2 - c : c)];
      }
    }
  }
  const std::uint32_t rowsPerStrip = LibtiffDefaultRowsPerStrip(width, samples);
  std::uint64_t encoded = 0;
  for (auto _ : state) {
    encoded = LibtiffLzwEncodedBytes(rows.data(), width, height,
                                     static_cast<std::uint16_t>(samples), rowsPerStrip);
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(RawBytes(image)),
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = static_cast<double>(RawBytes(image)) / static_cast<double>(encoded);
}

void Writer(benchmark::State& state, const Job& job) {
  FIBITMAP* image = Result(job);
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::FILE* file = std::tmpfile();
    if (!file || WriteFastTiff(image, file, "filtered.tif", threads) != 0 ||
        std::fflush(file) != 0) {
      state.SkipWithError("the write failed");
    }
    if (file) {
      std::fclose(file);
    }
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(RawBytes(image)),
                                              benchmark::Counter::kIsIterationInvariantRate);
}

int RegisterAll() {
  for (const Job& job : kJobs) {
    benchmark::RegisterBenchmark((std::string("tavimo/") + job.name).c_str(), Tavimo, job)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("libtiff/") + job.name).c_str(), Libtiff, job)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("writer/") + job.name).c_str(), Writer, job)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ArgName("threads")
        ->Args({1})
        ->Args({2})
        ->Args({4})
        ->Args({static_cast<long>(UsableCpus())});
  }
  return 0;
}

const int registered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
