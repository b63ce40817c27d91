// Measures what decoding costs in CPU time, format by format: the bytes of
// decoded bitmap (pitch x height) per CPU second of the decode alone, the
// least over several decodes from memory, for each format the image library
// can both write and read, at several sizes, for noise (which no coder can
// shrink, so the decoder has the most to do per pixel), a photo-like picture
// and a flat one. The decoder's CPU-time limit follows the bitmap a header
// declares and the slowest of these rates for its format.
//   decode_costs [--repetitions N] [--sides 1000,4000x3000,8000] [--format NAME]...
//   decode_costs --many-scan [side] [repeats...]
//       the cost of a crafted progressive JPEG that repeats its last scan
//   decode_costs --make-many-scan-jpeg OUT REPEATS [side]
//       writes that crafted file (side 8000 by default)
//   decode_costs --file PATH...
//       times the decode of the given files
// CPU time is the process's (user and system, every thread), as RLIMIT_CPU
// counts it. Run it on one CPU (taskset -c N) of an otherwise quiet machine.
// Everything takes over an hour (JPEG 2000, XPM and WebP's writers most of
// it); --format and --sides pick a part. bench/decode-costs.md has the
// figures and what they are for.

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <time.h>

#include <FreeImage.h>

#include "JpegMarkers.h"
#include "ManyScanJpeg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The library's messages (a repeated JPEG scan draws a warning on every
// decode): each different one is shown once.
void DLL_CALLCONV ShowMessageOnce(FREE_IMAGE_FORMAT fif, const char* message) {
  static std::set<std::string> shown;
  const std::string key = std::string(FreeImage_GetFormatFromFIF(fif)) + ": " + message;
  if (shown.insert(key).second) {
    std::fprintf(stderr, "(library) %s\n", key.c_str());
  }
}

struct DecodeTiming {
  bool decoded = false;
  double seconds = 0;  // the least over the repetitions
  std::uint64_t bitmapBytes = 0;
  unsigned bpp = 0;
  unsigned width = 0;
  unsigned height = 0;
};

DecodeTiming TimeDecode(FREE_IMAGE_FORMAT fif, const Bytes& file, unsigned repetitions) {
  DecodeTiming timing;
  if (file.size() > std::numeric_limits<DWORD>::max()) {
    return timing;  // the library's memory streams hold 32-bit sizes
  }
  for (unsigned repetition = 0; repetition < repetitions; ++repetition) {
    FIMEMORY* memory =
        FreeImage_OpenMemory(const_cast<BYTE*>(file.data()), static_cast<DWORD>(file.size()));
    const double start = CpuSeconds();
    FIBITMAP* image = FreeImage_LoadFromMemory(fif, memory, 0);
    const double seconds = CpuSeconds() - start;
    FreeImage_CloseMemory(memory);
    if (!image || !FreeImage_HasPixels(image)) {
      FreeImage_Unload(image);
      return DecodeTiming{};
    }
    timing.bitmapBytes = std::uint64_t{FreeImage_GetPitch(image)} * FreeImage_GetHeight(image);
    timing.bpp = FreeImage_GetBPP(image);
    timing.width = FreeImage_GetWidth(image);
    timing.height = FreeImage_GetHeight(image);
    FreeImage_Unload(image);
    timing.seconds = timing.decoded ? std::min(timing.seconds, seconds) : seconds;
    timing.decoded = true;
  }
  return timing;
}

// Enough decodes that the least of them is a fair figure on a shared
// machine, without spending minutes on the large ones.
unsigned RepetitionsFor(std::uint64_t pixels, unsigned asked) {
  if (asked != 0) {
    return asked;
  }
  return pixels <= 1000000 ? 7 : pixels <= 12000000 ? 5 : 3;
}

// The format as the tool finds it, from the file's bytes; fallback where
// they do not tell (the tool then goes by the file's extension).
FREE_IMAGE_FORMAT DetectedFormat(const Bytes& file, FREE_IMAGE_FORMAT fallback) {
  if (file.size() > std::numeric_limits<DWORD>::max()) {
    return fallback;
  }
  FIMEMORY* memory =
      FreeImage_OpenMemory(const_cast<BYTE*>(file.data()), static_cast<DWORD>(file.size()));
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(memory, 0);
  FreeImage_CloseMemory(memory);
  return fif == FIF_UNKNOWN ? fallback : fif;
}

Bytes Encode(FIBITMAP* image, FREE_IMAGE_FORMAT fif, int flags) {
  Bytes file;
  FIMEMORY* memory = FreeImage_OpenMemory();
  BYTE* data = nullptr;
  DWORD size = 0;
  if (memory && FreeImage_SaveToMemory(fif, image, memory, flags) &&
      FreeImage_AcquireMemory(memory, &data, &size)) {
    file.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  return file;
}

// --- Pictures ---------------------------------------------------------------

enum class Picture { kNoise, kPhoto, kFlat };

const char* PictureName(Picture picture) {
  switch (picture) {
    case Picture::kNoise:
      return "noise";
    case Picture::kPhoto:
      return "photo";
    case Picture::kFlat:
      return "flat";
  }
  return "?";
}

struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
};

// A smooth scene with a little sensor noise, as bench/MakeTestImage draws
// it, at 0..255 for each channel.
struct PhotoScene {
  std::vector<double> across;  // sin(9u + 3c) for each x and channel
  std::vector<double> down;    // cos(7v) for each y
  unsigned width;
  unsigned height;

  PhotoScene(unsigned width_, unsigned height_) : width(width_), height(height_) {
    across.resize(std::size_t{width} * 4);
    for (unsigned x = 0; x < width; ++x) {
      for (unsigned channel = 0; channel < 4; ++channel) {
        across[x * 4 + channel] = std::sin(9.0 * x / width + 3 * channel);
      }
    }
    down.resize(height);
    for (unsigned y = 0; y < height; ++y) {
      down[y] = std::cos(7.0 * y / height);
    }
  }

  double Level(unsigned x, unsigned y, unsigned channel, SplitMix64& random) const {
    const double u = static_cast<double>(x) / width;
    const double v = static_cast<double>(y) / height;
    const double scene =
        0.5 + 0.25 * across[x * 4 + channel] * down[y] + 0.2 * std::sin(23 * u * v + channel);
    return std::fmin(255, std::fmax(0, 255 * scene + static_cast<double>(random.Next() % 7) - 3));
  }
};

FIBITMAP* MakePicture(Picture picture, unsigned bpp, unsigned width, unsigned height) {
  FIBITMAP* image =
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bpp));
  if (!image) {
    return nullptr;
  }
  if (bpp <= 8) {
    RGBQUAD* palette = FreeImage_GetPalette(image);
    const unsigned colours = 1u << bpp;
    for (unsigned i = 0; i < colours; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue =
          static_cast<BYTE>(i * 255 / (colours - 1));
    }
  }
  SplitMix64 random{1};
  const PhotoScene scene(picture == Picture::kPhoto ? width : 1,
                         picture == Picture::kPhoto ? height : 1);
  const unsigned pitch = FreeImage_GetPitch(image);
  const unsigned channels = bpp >= 8 ? bpp / 8 : 1;
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(image, static_cast<int>(y));
    if (picture == Picture::kNoise) {
      for (unsigned byte = 0; byte < pitch; byte += 8) {
        const std::uint64_t bits = random.Next();
        std::memcpy(row + byte, &bits, std::min(8u, pitch - byte));
      }
    } else if (picture == Picture::kFlat) {
      for (unsigned byte = 0; byte < pitch; ++byte) {
        row[byte] = bpp == 1 ? 0 : static_cast<BYTE>(90 + 40 * (byte % channels));
      }
    } else if (bpp == 1) {
      std::memset(row, 0, pitch);
      for (unsigned x = 0; x < width; ++x) {
        if (scene.Level(x, y, 0, random) >= 128) {
          row[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
        }
      }
    } else {
      for (unsigned x = 0; x < width; ++x) {
        for (unsigned channel = 0; channel < channels; ++channel) {
          row[x * channels + channel] = static_cast<BYTE>(scene.Level(x, y, channel, random));
        }
      }
    }
  }
  return image;
}

// --- What is measured ---------------------------------------------------------

// An 8-bit run-length encoded BMP, written here as the library's own RLE
// writer gives files that its reader refuses: they end their last line,
// which the reader takes for a line beyond the picture. Each pixel is a run
// of its own (run-length encoding at its least efficient, the most work for
// the decoder per pixel), or the pixels are copied in literal runs of up to
// 254, as an encoder writes noise.
Bytes WriteRle8Bmp(FIBITMAP* image, bool literal) {
  const unsigned width = FreeImage_GetWidth(image);
  const unsigned height = FreeImage_GetHeight(image);
  Bytes runs;
  runs.reserve((std::size_t{width} * 2 + 2) * height + 2);
  for (unsigned y = 0; y < height; ++y) {  // bottom line first, in both
    const BYTE* row = FreeImage_GetScanLine(image, static_cast<int>(y));
    for (unsigned x = 0; x < width;) {
      const unsigned count = literal ? std::min(254u, width - x) : 1;
      if (count < 3) {  // encoded runs of one pixel each
        for (unsigned i = 0; i < count; ++i) {
          runs.push_back(1);
          runs.push_back(row[x + i]);
        }
      } else {  // absolute mode, padded to a whole 16-bit word
        runs.push_back(0);
        runs.push_back(static_cast<std::uint8_t>(count));
        runs.insert(runs.end(), row + x, row + x + count);
        if (count % 2 != 0) {
          runs.push_back(0);
        }
      }
      x += count;
    }
    if (y + 1 < height) {  // the reader refuses an end of line after the last
      runs.push_back(0);   // end of line
      runs.push_back(0);
    }
  }
  runs.push_back(0);  // end of bitmap
  runs.push_back(1);
  constexpr std::uint32_t kHeaders = 14 + 40 + 256 * 4;
  Bytes file;
  const auto put = [&file](std::uint32_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
      file.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  };
  file.push_back('B');
  file.push_back('M');
  put(kHeaders + static_cast<std::uint32_t>(runs.size()), 4);
  put(0, 4);
  put(kHeaders, 4);
  put(40, 4);  // BITMAPINFOHEADER
  put(width, 4);
  put(height, 4);
  put(1, 2);  // planes
  put(8, 2);  // bits per pixel
  put(1, 4);  // BI_RLE8
  put(static_cast<std::uint32_t>(runs.size()), 4);
  put(2835, 4);  // 72 dpi
  put(2835, 4);
  put(256, 4);  // colours used
  put(0, 4);
  const RGBQUAD* palette = FreeImage_GetPalette(image);
  for (unsigned i = 0; i < 256; ++i) {
    file.push_back(palette[i].rgbBlue);
    file.push_back(palette[i].rgbGreen);
    file.push_back(palette[i].rgbRed);
    file.push_back(0);
  }
  file.insert(file.end(), runs.begin(), runs.end());
  return file;
}

Bytes WriteRle8BmpOfSinglePixels(FIBITMAP* image) { return WriteRle8Bmp(image, false); }
Bytes WriteRle8BmpOfLiterals(FIBITMAP* image) { return WriteRle8Bmp(image, true); }

struct Variant {
  FREE_IMAGE_FORMAT fif;
  int flags;
  const char* name;
  std::vector<unsigned> bpps;
  unsigned mostSide;                    // the writer's limit (or the time it takes), 0 for none
  Bytes (*write)(FIBITMAP*) = nullptr;  // instead of the library's writer
};

// Each format the library writes and reads, in the variants that decode
// differently. EXR, HDR and PFM hold only floating-point pictures, which the
// tool refuses after the header alone: their decoders never run in full.
// The library's JPEG-XR writer fails on every picture in this build ("Invalid
// instruction"), and its PSD writer gives 8-bit files its reader refuses:
// bench/decode-costs-extra measures JPEG-XR files from another encoder.
std::vector<Variant> Variants() {
  constexpr int kJpegBest = JPEG_QUALITYSUPERB | JPEG_SUBSAMPLING_444;
  return {
      {FIF_BMP, 0, "plain", {1, 8, 24, 32}, 0},
      {FIF_BMP, 0, "RLE8, 1-pixel runs", {8}, 0, WriteRle8BmpOfSinglePixels},
      {FIF_BMP, 0, "RLE8, literal runs", {8}, 0, WriteRle8BmpOfLiterals},
      {FIF_ICO, 0, "plain", {8, 24, 32}, 256},
      {FIF_JPEG, 0, "baseline q75 4:2:0", {8, 24}, 0},
      {FIF_JPEG, kJpegBest, "baseline q100 4:4:4", {8, 24}, 0},
      {FIF_JPEG, JPEG_PROGRESSIVE, "progressive q75 4:2:0", {8, 24}, 0},
      {FIF_JPEG, JPEG_PROGRESSIVE | kJpegBest, "progressive q100 4:4:4", {8, 24}, 0},
      {FIF_JNG, 0, "q75", {8, 24, 32}, 0},
      {FIF_JNG, kJpegBest, "q100 4:4:4", {24}, 0},
      // The library finds every PNM file to be PBM, whatever it holds.
      {FIF_PBM, PNM_SAVE_ASCII, "P1 ASCII", {1}, 0},
      {FIF_PBMRAW, PNM_SAVE_RAW, "P4 binary", {1}, 0},
      {FIF_PGM, PNM_SAVE_ASCII, "P2 ASCII", {8}, 0},
      {FIF_PGMRAW, PNM_SAVE_RAW, "P5 binary", {8}, 0},
      {FIF_PPM, PNM_SAVE_ASCII, "P3 ASCII", {24}, 0},
      {FIF_PPMRAW, PNM_SAVE_RAW, "P6 binary", {24}, 0},
      {FIF_PNG, 0, "default", {1, 8, 24, 32}, 0},
      {FIF_PNG, PNG_INTERLACED, "interlaced", {1, 8, 24, 32}, 0},
      {FIF_TARGA, 0, "plain", {8, 24, 32}, 0},
      {FIF_TARGA, TARGA_SAVE_RLE, "RLE", {8, 24, 32}, 0},
      {FIF_TIFF, TIFF_NONE, "none", {1, 8, 24, 32}, 0},
      {FIF_TIFF, TIFF_LZW, "LZW", {1, 8, 24, 32}, 0},
      {FIF_TIFF, TIFF_DEFLATE, "deflate", {8, 24, 32}, 0},
      {FIF_TIFF, TIFF_PACKBITS, "packbits", {8, 24, 32}, 0},
      {FIF_TIFF, TIFF_JPEG, "JPEG", {8, 24}, 0},
      {FIF_TIFF, TIFF_CCITTFAX4, "CCITT G4", {1}, 0},
      {FIF_WBMP, 0, "plain", {1}, 0},
      {FIF_PSD, 0, "plain", {24, 32}, 0},
      // Its writer takes minutes beyond 4000 x 3000 pixels of colour noise.
      {FIF_XPM, 0, "plain", {8, 24}, 4000},
      {FIF_GIF, 0, "LZW", {1, 8}, 0},
      {FIF_J2K, 1, "lossless", {8, 24, 32}, 0},
      {FIF_J2K, 0, "rate 16", {24}, 0},
      {FIF_JP2, 1, "lossless", {8, 24, 32}, 0},
      {FIF_JP2, 0, "rate 16", {24}, 0},
      // (The lossy writer takes a minute a megapixel for 32-bit pictures.)
      {FIF_WEBP, 0, "lossy q75", {24}, 16383},
      {FIF_WEBP, 100, "lossy q100", {24}, 16383},
      {FIF_WEBP, WEBP_LOSSLESS, "lossless", {24, 32}, 16383},
  };
}

struct Measurement {
  FREE_IMAGE_FORMAT fif;
  std::string variant;
  Picture picture;
  unsigned width;
  unsigned height;
  unsigned bpp;  // decoded
  std::uint64_t fileBytes;
  std::uint64_t bitmapBytes;
  double seconds;
  double encodeSeconds;

  double MegabytesPerSecond() const { return static_cast<double>(bitmapBytes) / 1e6 / seconds; }
};

struct Size {
  unsigned width;
  unsigned height;
};

std::vector<Size> ParseSides(const char* list) {
  std::vector<Size> sizes;
  const char* at = list;
  while (*at) {
    char* end = nullptr;
    const unsigned long width = std::strtoul(at, &end, 10);
    unsigned long height = width;
    if (*end == 'x') {
      height = std::strtoul(end + 1, &end, 10);
    }
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
      return {};
    }
    sizes.push_back({static_cast<unsigned>(width), static_cast<unsigned>(height)});
    at = *end == ',' ? end + 1 : end;
    if (end == at && *at) {
      return {};
    }
  }
  return sizes;
}

void PrintMeasurements(const std::vector<Measurement>& measurements) {
  // The slowest case of each format; 1-bit images apart, as the tool refuses
  // them once decoded.
  std::map<std::pair<int, bool>, std::size_t> slowest;
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const Measurement& m = measurements[i];
    const auto key = std::make_pair(static_cast<int>(m.fif), m.bpp == 1);
    const auto found = slowest.find(key);
    if (found == slowest.end() ||
        m.MegabytesPerSecond() < measurements[found->second].MegabytesPerSecond()) {
      slowest[key] = i;
    }
  }
  std::printf("\n%-8s %-24s %-6s %-10s %4s %12s %12s %9s %9s\n", "format", "variant", "picture",
              "size", "bpp", "file bytes", "bitmap", "CPU s", "MB/s");
  std::vector<std::size_t> order(measurements.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return measurements[a].fif < measurements[b].fif;
  });
  for (const std::size_t i : order) {
    const Measurement& m = measurements[i];
    const bool isSlowest = slowest[std::make_pair(static_cast<int>(m.fif), m.bpp == 1)] == i;
    const std::string size = std::to_string(m.width) + "x" + std::to_string(m.height);
    std::printf("%-8s %-24s %-6s %-10s %4u %12llu %12llu %9.4f %9.1f%s\n",
                FreeImage_GetFormatFromFIF(m.fif), m.variant.c_str(), PictureName(m.picture),
                size.c_str(), m.bpp, static_cast<unsigned long long>(m.fileBytes),
                static_cast<unsigned long long>(m.bitmapBytes), m.seconds, m.MegabytesPerSecond(),
                isSlowest ? (m.bpp == 1 ? " *1-bit" : " *") : "");
  }
  std::printf("\nSlowest of each format (MB of bitmap per CPU second; * above):\n");
  for (const auto& entry : slowest) {
    const Measurement& m = measurements[entry.second];
    std::printf("  %-8s %s%9.1f  %s, %s, %ux%u, %u bpp\n", FreeImage_GetFormatFromFIF(m.fif),
                m.bpp == 1 ? "1-bit " : "      ", m.MegabytesPerSecond(), m.variant.c_str(),
                PictureName(m.picture), m.width, m.height, m.bpp);
  }
}

int MeasureFormats(int argc, char** argv) {
  unsigned repetitions = 0;
  std::vector<Size> sizes = {{1000, 1000}, {4000, 3000}, {8000, 8000}};
  std::vector<std::string> onlyFormats;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
      repetitions = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sides") == 0 && i + 1 < argc) {
      sizes = ParseSides(argv[++i]);
    } else if (std::strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
      onlyFormats.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (sizes.empty()) {
    std::fprintf(stderr, "bad --sides\n");
    return 2;
  }
  std::vector<Variant> variants;
  for (const Variant& variant : Variants()) {
    const std::string name = FreeImage_GetFormatFromFIF(variant.fif);
    if (onlyFormats.empty() ||
        std::find(onlyFormats.begin(), onlyFormats.end(), name) != onlyFormats.end()) {
      variants.push_back(variant);
    }
  }
  std::printf("Header-only reads (FIF_LOAD_NOPIXELS) of the formats the library reads:\n ");
  for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
    const auto fif = static_cast<FREE_IMAGE_FORMAT>(f);
    if (FreeImage_FIFSupportsReading(fif)) {
      std::printf(" %s%s", FreeImage_GetFormatFromFIF(fif),
                  FreeImage_FIFSupportsNoPixels(fif) ? "" : "(no)");
    }
  }
  std::printf("\n");
  std::fflush(stdout);

  std::vector<Measurement> measurements;
  const Picture pictures[] = {Picture::kNoise, Picture::kPhoto, Picture::kFlat};
  for (std::size_t sizeIndex = 0; sizeIndex < sizes.size(); ++sizeIndex) {
    const Size size = sizes[sizeIndex];
    for (const Picture picture : pictures) {
      for (const unsigned bpp : {1u, 8u, 24u, 32u}) {
        FIBITMAP* full = nullptr;
        for (const Variant& variant : variants) {
          if (std::find(variant.bpps.begin(), variant.bpps.end(), bpp) == variant.bpps.end()) {
            continue;
          }
          Size used = size;
          if (variant.mostSide != 0) {
            used.width = std::min(used.width, variant.mostSide);
            used.height = std::min(used.height, variant.mostSide);
          }
          const bool reduced = used.width != size.width || used.height != size.height;
          if (reduced && sizeIndex != 0) {
            continue;  // measured once, at the writer's largest size
          }
          if (!full) {
            full = MakePicture(picture, bpp, size.width, size.height);
          }
          FIBITMAP* image = reduced ? FreeImage_Copy(full, 0, 0, static_cast<int>(used.width),
                                                     static_cast<int>(used.height))
                                    : full;
          const double encodeStart = CpuSeconds();
          const Bytes file =
              variant.write ? variant.write(image) : Encode(image, variant.fif, variant.flags);
          const double encodeSeconds = CpuSeconds() - encodeStart;
          if (reduced) {
            FreeImage_Unload(image);
          }
          const char* format = FreeImage_GetFormatFromFIF(variant.fif);
          if (file.empty()) {
            std::fprintf(stderr, "%-8s %-24s %-6s %ux%u %u bpp: not written\n", format,
                         variant.name, PictureName(picture), used.width, used.height, bpp);
            continue;
          }
          const FREE_IMAGE_FORMAT detected = DetectedFormat(file, variant.fif);
          const DecodeTiming timing = TimeDecode(
              detected, file, RepetitionsFor(std::uint64_t{used.width} * used.height, repetitions));
          if (!timing.decoded) {
            std::fprintf(stderr, "%-8s %-24s %-6s %ux%u %u bpp: not decoded\n", format,
                         variant.name, PictureName(picture), used.width, used.height, bpp);
            continue;
          }
          measurements.push_back({detected, variant.name, picture, used.width, used.height,
                                  timing.bpp, file.size(), timing.bitmapBytes, timing.seconds,
                                  encodeSeconds});
          const Measurement& m = measurements.back();
          std::fprintf(stderr,
                       "%-8s %-24s %-6s %5ux%-5u %2u bpp  %10zu bytes  %8.4f s  %8.1f MB/s"
                       "  (encoded in %.1f s)\n",
                       FreeImage_GetFormatFromFIF(detected), variant.name, PictureName(picture),
                       used.width, used.height, m.bpp, file.size(), m.seconds,
                       m.MegabytesPerSecond(), encodeSeconds);
        }
        FreeImage_Unload(full);
      }
    }
  }
  PrintMeasurements(measurements);
  return 0;
}

// --- The many-scan progressive JPEG -------------------------------------------

int MeasureManyScans(int argc, char** argv) {
  const unsigned side = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 8000;
  std::vector<unsigned> repeats;
  for (int i = 3; i < argc; ++i) {
    repeats.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  }
  if (repeats.empty()) {
    repeats = {0, 10, 100, 1000};
  }
  std::printf("Flat %u x %u progressive JPEG (the library's default progression, quality 75),\n"
              "its last scan repeated N more times:\n",
              side, side);
  std::printf("%6s %6s %12s %12s %10s %14s\n", "N", "scans", "file bytes", "bitmap", "CPU s",
              "ms per scan");
  double baseSeconds = -1;
  for (const unsigned n : repeats) {
    const Bytes file = MakeManyScanJpeg(side, n);
    if (file.empty()) {
      std::printf("cannot make the file\n");
      return 1;
    }
    const DecodeTiming timing = TimeDecode(FIF_JPEG, file, n >= 1000 ? 1 : 3);
    if (!timing.decoded) {
      std::printf("%6u: not decoded\n", n);
      continue;
    }
    if (n == 0) {
      baseSeconds = timing.seconds;
    }
    const double perScan = n > 0 && baseSeconds >= 0 ? (timing.seconds - baseSeconds) / n : 0;
    std::printf("%6u %6u %12zu %12llu %10.3f %14.2f\n", n,
                CountJpegScans(file.data(), file.size(), UINT_MAX), file.size(),
                static_cast<unsigned long long>(timing.bitmapBytes), timing.seconds, perScan * 1e3);
    std::fflush(stdout);
  }

  std::printf("\nThe library's own progressive JPEGs of %u x %u noise, 24 bpp:\n", side, side);
  FIBITMAP* noise = MakePicture(Picture::kNoise, 24, side, side);
  const struct {
    int flags;
    const char* name;
  } settings[] = {
      {JPEG_PROGRESSIVE, "quality 75, 4:2:0"},
      {JPEG_PROGRESSIVE | JPEG_QUALITYSUPERB | JPEG_SUBSAMPLING_444, "quality 100, 4:4:4"},
  };
  for (const auto& setting : settings) {
    const Bytes file = Encode(noise, FIF_JPEG, setting.flags);
    const DecodeTiming timing = TimeDecode(FIF_JPEG, file, 3);
    std::printf("  %-20s %u scans, %zu bytes, %.3f CPU s, %.1f MB/s of bitmap\n", setting.name,
                CountJpegScans(file.data(), file.size(), UINT_MAX), file.size(), timing.seconds,
                static_cast<double>(timing.bitmapBytes) / 1e6 / timing.seconds);
    std::fflush(stdout);
  }
  FreeImage_Unload(noise);
  return 0;
}

int MakeManyScanFile(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage: decode_costs --make-many-scan-jpeg OUT REPEATS [side]\n");
    return 2;
  }
  const unsigned repeats = static_cast<unsigned>(std::atoi(argv[3]));
  const unsigned side = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 8000;
  const Bytes file = MakeManyScanJpeg(side, repeats);
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (file.empty() || !out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%s: %zu bytes, %u scans\n", argv[2], file.size(),
              CountJpegScans(file.data(), file.size(), UINT_MAX));
  return 0;
}

int MeasureFiles(int argc, char** argv) {
  std::printf("%-48s %-8s %10s %12s %4s %10s %9s %6s\n", "file", "format", "file bytes", "bitmap",
              "bpp", "CPU s", "MB/s", "scans");
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const FREE_IMAGE_FORMAT fif = DetectedFormat(file, FIF_UNKNOWN);
    const DecodeTiming timing = fif == FIF_UNKNOWN ? DecodeTiming{} : TimeDecode(fif, file, 3);
    if (!timing.decoded) {
      std::printf("%-48s not decoded\n", argv[i]);
      continue;
    }
    const std::string scans =
        fif == FIF_JPEG ? std::to_string(CountJpegScans(file.data(), file.size(), UINT_MAX)) : "";
    std::printf("%-48s %-8s %10zu %12llu %4u %10.4f %9.1f %6s\n", argv[i],
                FreeImage_GetFormatFromFIF(fif), file.size(),
                static_cast<unsigned long long>(timing.bitmapBytes), timing.bpp, timing.seconds,
                static_cast<double>(timing.bitmapBytes) / 1e6 / timing.seconds, scans.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FreeImage_SetOutputMessage(ShowMessageOnce);
  if (argc > 1 && std::strcmp(argv[1], "--many-scan") == 0) {
    return MeasureManyScans(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], "--make-many-scan-jpeg") == 0) {
    return MakeManyScanFile(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], "--file") == 0) {
    return MeasureFiles(argc, argv);
  }
  return MeasureFormats(argc, argv);
}
