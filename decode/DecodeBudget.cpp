#include "DecodeBudget.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "InputFormats.h"
#include "JpegMarkers.h"
#include "PngRowsInOrder.h"

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned kMostSeconds = 1u << 24;

// The ratios and speeds of the formats are in InputFormats.cpp; these are
// the rules on top of them.
constexpr std::uint64_t kBaseCpuSeconds = 2;
// An arithmetic-coded JPEG of a flat picture keeps the same few hundred
// bytes whatever its size, so no ratio lets them all through: this one lets
// them through only up to the 256 MiB that any file may decode to, as
// arithmetic coding is rare and a crafted file of many scans may cost
// minutes within it. It decodes several times slower than Huffman coding.
constexpr std::uint64_t kArithmeticJpegRatio = 8192;
constexpr std::uint64_t kArithmeticJpegSpeed = 1250000;
// A file that stores its pixels holds at least a quarter of a byte for each
// byte of bitmap (a picture one pixel wide, whose rows the library pads to 4
// bytes): twice that margin, and a little room below which any such file
// may decode, for a header and a file cut short.
constexpr std::uint64_t kStoredRatio = 8;
constexpr std::uint64_t kStoredAlwaysAllowedBytes = std::uint64_t{32} << 20;
// A TIFF's by its compression, above the most that real writers reach
// (libvips, Pillow, ImageMagick: bench/tiff-compression-ratios-of-writers):
// lossless WebP as WebP; zstd cannot pass 32,768 (a run-length block of
// 128 KiB in 4 bytes), deflate 1,032 (as PNG), LZW 2,730 (as GIF), a
// Huffman-coded JPEG 512 (as JPEG); the rest (none, PackBits, fax, LZMA,
// ...) get the common ratio.
struct TiffCompressionRatio {
  std::uint32_t compression;
  FREE_IMAGE_FORMAT asFormat;      // whose ratio it takes; FIF_UNKNOWN for
  std::uint64_t bytesPerFileByte;  // a ratio of its own
};
constexpr TiffCompressionRatio kTiffRatios[] = {
    {5, FIF_GIF, 0},                               // LZW
    {7, FIF_JPEG, 0},                              // JPEG
    {8, FIF_PNG, 0},                               // deflate (Adobe)
    {32946, FIF_PNG, 0},                           // deflate
    {50000, FIF_UNKNOWN, std::uint64_t{1} << 17},  // zstd
    {50001, FIF_WEBP, 0},                          // WebP
};

std::uint64_t TiffRatio(std::uint32_t compression) {
  for (const TiffCompressionRatio& ratio : kTiffRatios) {
    if (ratio.compression == compression) {
      return ratio.asFormat == FIF_UNKNOWN ? ratio.bytesPerFileByte
                                           : MostBytesPerFileByte(ratio.asFormat);
    }
  }
  return kCommonBytesPerFileByte;
}

// The largest ratio of any format, for a file whose format is not known yet.
std::uint64_t LargestRatio() {
  std::uint64_t largest = kCommonBytesPerFileByte;
  for (const InputFormat& format : InputFormats()) {
    largest = std::max(largest, format.bytesPerFileByte);
  }
  return largest;
}

// The slowest speed of any format.
std::uint64_t SlowestSpeed() {
  std::uint64_t slowest = kArithmeticJpegSpeed;
  for (const InputFormat& format : InputFormats()) {
    slowest = std::min(slowest, format.bytesPerCpuSecond);
  }
  return slowest;
}

// Until the format is found, which takes little more than a read of the
// file: one more second for every 4 MiB of it.
constexpr std::uint64_t kFileBytesPerDetectionSecond = std::uint64_t{4} << 20;

// A decoder may take this many times its CPU time, and this many seconds
// more, on a busy machine.
constexpr unsigned kWallPerCpuSecond = 2;
constexpr unsigned kWallSlackSeconds = 3;

// Whether a claim to format gives a file more than the common budget or
// time, which its signature must then bear out.
bool TakesMoreThanCommon(const InputFormat& format) {
  return format.bytesPerFileByte > kCommonBytesPerFileByte ||
         format.bytesPerCpuSecond < kCommonBytesPerCpuSecond;
}

unsigned CpuSecondsAt(std::uint64_t bytesPerSecond, std::uint64_t bitmapBytes) {
  return static_cast<unsigned>(
      std::min<std::uint64_t>(kMostSeconds, kBaseCpuSeconds + bitmapBytes / bytesPerSecond));
}

// The least of a streamed bitmap that is resident however small its
// window: the writer's rows at hand and the decoder's own buffers.
constexpr std::uint64_t kStreamedLeastResidentBytes = std::uint64_t{64} << 20;

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kNoLimit / b ? kNoLimit : a * b;
}

}  // namespace

std::uint64_t MostBytesPerFileByte(FREE_IMAGE_FORMAT fif) {
  const InputFormat* format = FindInputFormat(fif);
  return format ? format->bytesPerFileByte : kCommonBytesPerFileByte;
}

std::uint64_t DecodeBudget(FREE_IMAGE_FORMAT fif, std::uint64_t fileBytes,
                           std::uint64_t memoryLeft) {
  const std::uint64_t byRatio = SaturatingProduct(fileBytes, MostBytesPerFileByte(fif));
  return std::min(memoryLeft, std::max(kAlwaysAllowedBytes, byRatio));
}

std::uint64_t DecodeBudget(FREE_IMAGE_FORMAT fif, const DeclaredSize& declared,
                           std::uint64_t fileBytes, std::uint64_t memoryLeft) {
  if (declared.reading != SizeReading::kDeclared) {
    return DecodeBudget(fif, fileBytes, memoryLeft);
  }
  if (declared.stored) {
    return std::min(memoryLeft, std::max(kStoredAlwaysAllowedBytes,
                                         SaturatingProduct(fileBytes, kStoredRatio)));
  }
  const std::uint64_t ratio = declared.arithmetic ? kArithmeticJpegRatio
                              : fif == FIF_TIFF   ? TiffRatio(declared.tiffCompression)
                                                  : MostBytesPerFileByte(fif);
  return std::min(memoryLeft, std::max(kAlwaysAllowedBytes, SaturatingProduct(fileBytes, ratio)));
}

std::uint64_t StreamedResidentBytes(std::uint64_t bitmapBytes) {
  return std::min(bitmapBytes, kStreamedLeastResidentBytes + bitmapBytes / 4);
}

std::uint64_t MemoryForBitmap(FREE_IMAGE_FORMAT fif, const DeclaredSize& declared,
                              const std::uint8_t* data, std::uint64_t size,
                              std::uint64_t memoryLeft, bool rowsAsDecoded) {
  if (!rowsAsDecoded || declared.reading != SizeReading::kDeclared ||
      !(fif == FIF_JPEG || (fif == FIF_PNG && PngRowsInOrder(data, size)))) {
    return memoryLeft;
  }
  const std::uint64_t bitmap =
      DeclaredBitmapBytes(declared.width, declared.height, declared.leastBpp);
  return StreamedResidentBytes(bitmap) < memoryLeft ? std::max(memoryLeft, bitmap) : memoryLeft;
}

std::uint64_t LargestDecodeBudget(std::uint64_t fileBytes, std::uint64_t memoryLeft) {
  return std::min(memoryLeft,
                  std::max(kAlwaysAllowedBytes, SaturatingProduct(fileBytes, LargestRatio())));
}

FREE_IMAGE_FORMAT FormatTheBytesAllow(FREE_IMAGE_FORMAT claimed, const std::uint8_t* data,
                                      std::uint64_t size) {
  const InputFormat* format = FindInputFormat(claimed);
  if (!format || !TakesMoreThanCommon(*format)) {
    return claimed;  // no larger budget, no longer time: nothing to bear out
  }
  for (const Signature& signature : format->signatures) {
    if (signature.bytes && size >= signature.offset + signature.count &&
        std::memcmp(data + signature.offset, signature.bytes, signature.count) == 0) {
      return claimed;
    }
  }
  return FIF_UNKNOWN;
}

Coding CodingOf(FREE_IMAGE_FORMAT fif, const std::uint8_t* data, std::uint64_t size) {
  return fif == FIF_JPEG && IsArithmeticCodedJpeg(data, size) ? Coding::kArithmeticJpeg
                                                              : Coding::kUsual;
}

unsigned DecodeCpuSeconds(FREE_IMAGE_FORMAT fif, std::uint64_t bitmapBytes, Coding coding) {
  if (coding == Coding::kArithmeticJpeg) {
    return CpuSecondsAt(kArithmeticJpegSpeed, bitmapBytes);
  }
  const InputFormat* format = FindInputFormat(fif);
  return CpuSecondsAt(format ? format->bytesPerCpuSecond : kCommonBytesPerCpuSecond, bitmapBytes);
}

unsigned MostDecodeCpuSeconds(std::uint64_t bitmapBytes) {
  return CpuSecondsAt(SlowestSpeed(), bitmapBytes);
}

std::uint64_t DecodeWorkBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
  return DeclaredBitmapBytes(width, height, std::max<std::uint64_t>(bpp, 8));
}

unsigned DetectionCpuSeconds(std::uint64_t fileBytes) {
  return static_cast<unsigned>(std::min<std::uint64_t>(
      kMostSeconds, kBaseCpuSeconds + fileBytes / kFileBytesPerDetectionSecond));
}

unsigned DeclaredCpuSeconds(FREE_IMAGE_FORMAT fif, const DeclaredSize& declared,
                            std::uint64_t fileBytes) {
  const std::uint64_t bpp = std::max(
      {std::uint64_t{8}, std::uint64_t{declared.mostBpp}, std::uint64_t{declared.workBpp}});
  const std::uint64_t pixels = std::uint64_t{declared.width} * declared.height;
  const std::uint64_t work = SaturatingProduct(pixels, bpp) / 8;
  // One base covers both: finding the format of a small file takes little.
  const unsigned decoding =
      DecodeCpuSeconds(fif, work, declared.arithmetic ? Coding::kArithmeticJpeg : Coding::kUsual);
  return static_cast<unsigned>(
      std::min<std::uint64_t>(kMostSeconds, decoding + fileBytes / kFileBytesPerDetectionSecond));
}

unsigned HeaderCpuSeconds(FREE_IMAGE_FORMAT, std::uint64_t fileBytes) {
  return static_cast<unsigned>(std::min<std::uint64_t>(
      kMostSeconds, kBaseCpuSeconds + 2 * (fileBytes / kFileBytesPerDetectionSecond)));
}

unsigned DecoderWallSeconds(unsigned cpuSeconds) {
  return std::min(kMostSeconds, cpuSeconds) * kWallPerCpuSecond + kWallSlackSeconds;
}
