#include "DecodeBudget.h"

#include <algorithm>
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
