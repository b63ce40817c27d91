#include "DecodeBudget.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Measured with bench/CompressionRatios.cpp on flat images up to 20000 x 20000
// pixels: deflate (PNG, TIFF) reaches 1,027 bytes per file byte, LZW (GIF)
// 1,348, progressive JPEG 511, EXR's ZIP 1,863. Coders that spend next to no
// bits on a flat area go much further: lossless WebP 78,150 at its largest
// size, 16383 x 16383; JPEG 2000 864,000 at 20000 x 20000, and more the
// larger the image.
constexpr std::uint64_t kCommonRatio = 16384;
constexpr std::uint64_t kWebPRatio = std::uint64_t{1} << 20;
constexpr std::uint64_t kJpeg2000Ratio = std::uint64_t{1} << 23;

constexpr unsigned kMostSeconds = 1u << 24;

// Decoding speeds, in bytes of bitmap a CPU second: four times below the
// slowest picture measured in each format (bench/DecodeCosts.cpp,
// bench/decode-costs.md), for a slower or busier machine than that one.
constexpr std::uint64_t kBaseCpuSeconds = 2;
constexpr std::uint64_t kCommonBytesPerCpuSecond = 12000000;  // PNG, TARGA, PSD, ...
constexpr std::uint64_t kJpegLikeBytesPerCpuSecond = 4000000;
constexpr std::uint64_t kSlowBytesPerCpuSecond = 2000000;  // the codecs inside TIFF, BMP's runs
constexpr std::uint64_t kJpeg2000BytesPerCpuSecond = 900000;
constexpr std::uint64_t kXpmBytesPerCpuSecond = 200000;  // a colour look-up a pixel

std::uint64_t DecodedBytesPerCpuSecond(FREE_IMAGE_FORMAT fif) {
  switch (fif) {
    case FIF_JPEG:
    case FIF_JNG:
    case FIF_GIF:
    case FIF_WEBP:
    case FIF_JXR:
    case FIF_MNG:
    case FIF_PICT:
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      return kJpegLikeBytesPerCpuSecond;
    case FIF_TIFF:
    case FIF_BMP:
    case FIF_RAW:
      return kSlowBytesPerCpuSecond;
    case FIF_J2K:
    case FIF_JP2:
      return kJpeg2000BytesPerCpuSecond;
    case FIF_XPM:
      return kXpmBytesPerCpuSecond;
    default:
      return kCommonBytesPerCpuSecond;
  }
}

unsigned CpuSecondsAt(std::uint64_t bytesPerSecond, std::uint64_t bitmapBytes) {
  return static_cast<unsigned>(
      std::min<std::uint64_t>(kMostSeconds, kBaseCpuSeconds + bitmapBytes / bytesPerSecond));
}

// Until the format is found, which takes little more than a read of the
// file: one more second for every 4 MiB of it.
constexpr std::uint64_t kFileBytesPerDetectionSecond = std::uint64_t{4} << 20;

// A decoder may take this many times its CPU time, and this many seconds
// more, on a busy machine.
constexpr unsigned kWallPerCpuSecond = 2;
constexpr unsigned kWallSlackSeconds = 3;


bool StartsWith(const std::uint8_t* data, std::uint64_t size, const char* signature,
                std::size_t length, std::size_t offset = 0) {
  return size >= offset + length && std::memcmp(data + offset, signature, length) == 0;
}

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kNoLimit / b ? kNoLimit : a * b;
}

}  // namespace

std::uint64_t MostBytesPerFileByte(FREE_IMAGE_FORMAT fif) {
  switch (fif) {
    case FIF_WEBP:
    case FIF_JXR:
      return kWebPRatio;
    case FIF_J2K:
    case FIF_JP2:
      return kJpeg2000Ratio;
    default:
      return kCommonRatio;
  }
}

std::uint64_t DecodeBudget(FREE_IMAGE_FORMAT fif, std::uint64_t fileBytes,
                           std::uint64_t memoryLeft) {
  const std::uint64_t byRatio = SaturatingProduct(fileBytes, MostBytesPerFileByte(fif));
  return std::min(memoryLeft, std::max(kAlwaysAllowedBytes, byRatio));
}

std::uint64_t LargestDecodeBudget(std::uint64_t fileBytes, std::uint64_t memoryLeft) {
  return std::min(memoryLeft, std::max(kAlwaysAllowedBytes,
                                       SaturatingProduct(fileBytes, kJpeg2000Ratio)));
}

FREE_IMAGE_FORMAT FormatTheBytesAllow(FREE_IMAGE_FORMAT claimed, const std::uint8_t* data,
                                      std::uint64_t size) {
  const auto starts = [&](const char* signature, std::size_t length, std::size_t offset = 0) {
    return StartsWith(data, size, signature, length, offset);
  };
  bool borneOut = false;
  switch (claimed) {
    case FIF_JP2:
      borneOut = starts("\0\0\0\x0cjP  \r\n\x87\n", 12);
      break;
    case FIF_J2K:
      borneOut = starts("\xff\x4f\xff\x51", 4);
      break;
    case FIF_WEBP:
      borneOut = starts("RIFF", 4) && starts("WEBP", 4, 8);
      break;
    case FIF_JXR:
      borneOut = starts("II\xbc", 3);
      break;
    case FIF_JPEG:
      borneOut = starts("\xff\xd8\xff", 3);
      break;
    case FIF_JNG:
      borneOut = starts("\x8bJNG", 4);
      break;
    case FIF_MNG:
      borneOut = starts("\x8aMNG", 4);
      break;
    case FIF_GIF:
      borneOut = starts("GIF8", 4);
      break;
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      borneOut = size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6';
      break;
    case FIF_TIFF:
      borneOut = starts("II*\0", 4) || starts("MM\0*", 4);
      break;
    case FIF_BMP:
      borneOut = starts("BM", 2);
      break;
    case FIF_XPM:
      borneOut = starts("/* XPM */", 9);
      break;
    default:
      // No larger budget, no longer time: nothing to bear out.
      borneOut = MostBytesPerFileByte(claimed) == kCommonRatio &&
                 DecodedBytesPerCpuSecond(claimed) == kCommonBytesPerCpuSecond;
      break;
  }
  return borneOut ? claimed : FIF_UNKNOWN;
}

unsigned DecodeCpuSeconds(FREE_IMAGE_FORMAT fif, std::uint64_t bitmapBytes) {
  return CpuSecondsAt(DecodedBytesPerCpuSecond(fif), bitmapBytes);
}

unsigned MostDecodeCpuSeconds(std::uint64_t bitmapBytes) {
  return CpuSecondsAt(kXpmBytesPerCpuSecond, bitmapBytes);
}

std::uint64_t DecodeWorkBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
  return DeclaredBitmapBytes(width, height, std::max<std::uint64_t>(bpp, 8));
}

unsigned DetectionCpuSeconds(std::uint64_t fileBytes) {
  return static_cast<unsigned>(
      std::min<std::uint64_t>(kMostSeconds, kBaseCpuSeconds + fileBytes / kFileBytesPerDetectionSecond));
}

unsigned DecoderWallSeconds(unsigned cpuSeconds) {
  return std::min(kMostSeconds, cpuSeconds) * kWallPerCpuSecond + kWallSlackSeconds;
}
