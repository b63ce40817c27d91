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

// Decoding speeds, in bytes of bitmap a CPU second, with room for a slower
// machine than the one measured (bench/DecodeCosts.cpp).
constexpr std::uint64_t kBaseCpuSeconds = 2;
constexpr std::uint64_t kCommonBytesPerCpuSecond = std::uint64_t{32} << 20;

// Until the format is found, which takes little more than a read of the
// file: one more second for every 4 MiB of it.
constexpr std::uint64_t kFileBytesPerDetectionSecond = std::uint64_t{4} << 20;

// A decoder may take this many times its CPU time, and this many seconds
// more, on a busy machine.
constexpr unsigned kWallPerCpuSecond = 2;
constexpr unsigned kWallSlackSeconds = 3;

constexpr unsigned kMostSeconds = 1u << 24;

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
  switch (claimed) {
    case FIF_JP2:
      return StartsWith(data, size, "\0\0\0\x0cjP  \r\n\x87\n", 12) ? claimed : FIF_UNKNOWN;
    case FIF_J2K:
      return StartsWith(data, size, "\xff\x4f\xff\x51", 4) ? claimed : FIF_UNKNOWN;
    case FIF_WEBP:
      return StartsWith(data, size, "RIFF", 4) && StartsWith(data, size, "WEBP", 4, 8)
                 ? claimed
                 : FIF_UNKNOWN;
    case FIF_JXR:
      return StartsWith(data, size, "II\xbc", 3) ? claimed : FIF_UNKNOWN;
    default:
      return MostBytesPerFileByte(claimed) == kCommonRatio ? claimed : FIF_UNKNOWN;
  }
}

unsigned DecodeCpuSeconds(FREE_IMAGE_FORMAT, std::uint64_t bitmapBytes) {
  return static_cast<unsigned>(
      std::min<std::uint64_t>(kMostSeconds, kBaseCpuSeconds + bitmapBytes / kCommonBytesPerCpuSecond));
}

unsigned DetectionCpuSeconds(std::uint64_t fileBytes) {
  return static_cast<unsigned>(
      std::min<std::uint64_t>(kMostSeconds, kBaseCpuSeconds + fileBytes / kFileBytesPerDetectionSecond));
}

unsigned DecoderWallSeconds(unsigned cpuSeconds) {
  return std::min(kMostSeconds, cpuSeconds) * kWallPerCpuSecond + kWallSlackSeconds;
}
