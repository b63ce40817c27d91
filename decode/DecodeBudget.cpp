#include "DecodeBudget.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "JpegMarkers.h"

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned kMostSeconds = 1u << 24;

// Bitmap bytes a file byte may stand for, by format: above the most that
// the general writers (libvips, Pillow, ImageMagick, cjpeg, opj_compress)
// and the library's own reach on a flat picture of one colour, the most
// compressible there is (bench/compression-ratios-of-writers,
// bench/CompressionRatios.cpp; the figures and margins are in
// docs/decode-limits.md). Formats not measured get the common ratio.
constexpr std::uint64_t kCommonRatio = 16384;
// Deflate cannot pass 1,032 to 1; progressive JPEG reaches 763.
constexpr std::uint64_t kPngRatio = 4096;
constexpr std::uint64_t kJpegRatio = 4096;
// LZW reaches 1,348, and 2,730 at most with a full table never cleared.
constexpr std::uint64_t kGifRatio = 8192;
// Runs of up to 255 (BMP) or 128 (TGA) pixels in 2 to 5 bytes.
constexpr std::uint64_t kBmpRunRatio = 1024;
constexpr std::uint64_t kTgaRunRatio = 2048;
// Lossless WebP reaches 78,150 at its largest, 16383 x 16383 pixels.
constexpr std::uint64_t kWebPRatio = std::uint64_t{1} << 18;
// The arithmetic-coded JPEG and JPEG 2000 files of a flat picture keep the
// same few hundred bytes whatever its size, so no ratio lets them all
// through. JPEG 2000's lets them through up to 10000 x 10000 colour pixels;
// arithmetic coding's only up to the 256 MiB that any file may decode to, as
// it is rare and a crafted file of many scans may cost minutes within it.
constexpr std::uint64_t kArithmeticJpegRatio = 8192;
constexpr std::uint64_t kJpeg2000Ratio = std::uint64_t{1} << 21;
// A file that stores its pixels holds at least a quarter of a byte for each
// byte of bitmap (a picture one pixel wide, whose rows the library pads to 4
// bytes): twice that margin, and a little room below which any such file
// may decode, for a header and a file cut short.
constexpr std::uint64_t kStoredRatio = 8;
constexpr std::uint64_t kStoredAlwaysAllowedBytes = std::uint64_t{32} << 20;
// A TIFF's by its compression, above the most that real writers reach
// (libvips, Pillow, ImageMagick: bench/tiff-compression-ratios-of-writers):
// lossless WebP as WebP; zstd cannot pass 32,768 (a run-length block of
// 128 KiB in 4 bytes), deflate 1,032, LZW 2,730, a Huffman-coded JPEG 512;
// the rest (none, PackBits, fax, LZMA, ...) get the common ratio.
struct TiffCompressionRatio {
  std::uint32_t compression;
  std::uint64_t bytesPerFileByte;
};
constexpr TiffCompressionRatio kTiffRatios[] = {
    {5, kGifRatio},                   // LZW
    {7, kJpegRatio},                  // JPEG
    {8, kPngRatio},                   // deflate (Adobe)
    {32946, kPngRatio},               // deflate
    {50000, std::uint64_t{1} << 17},  // zstd
    {50001, kWebPRatio},              // WebP
};

std::uint64_t TiffRatio(std::uint32_t compression) {
  for (const TiffCompressionRatio& ratio : kTiffRatios) {
    if (ratio.compression == compression) {
      return ratio.bytesPerFileByte;
    }
  }
  return kCommonRatio;
}

// The largest of these, for a file whose format is not known yet.
constexpr std::uint64_t kLargestRatio = kJpeg2000Ratio;

// Decoding speeds, in bytes of bitmap a CPU second: four times below the
// slowest picture measured in each format (bench/DecodeCosts.cpp,
// bench/decode-costs.md), for a slower or busier machine than that one.
constexpr std::uint64_t kBaseCpuSeconds = 2;
constexpr std::uint64_t kCommonSpeed = 12000000;  // PNG, TARGA, PSD, ...
constexpr std::uint64_t kJpegLikeSpeed = 4000000;
constexpr std::uint64_t kSlowSpeed = 2000000;  // the codecs inside TIFF, BMP's runs
constexpr std::uint64_t kJpeg2000Speed = 900000;
constexpr std::uint64_t kArithmeticJpegSpeed = 1250000;
constexpr std::uint64_t kXpmSpeed = 200000;  // a colour look-up a pixel

// Until the format is found, which takes little more than a read of the
// file: one more second for every 4 MiB of it.
constexpr std::uint64_t kFileBytesPerDetectionSecond = std::uint64_t{4} << 20;

// A decoder may take this many times its CPU time, and this many seconds
// more, on a busy machine.
constexpr unsigned kWallPerCpuSecond = 2;
constexpr unsigned kWallSlackSeconds = 3;

// The formats that may take more than the common budget or time, and the
// signature that bears a claim to be one of them out (nullptr: none to read,
// so the tool gives the claim nothing more). A format may have several.
struct FormatLimits {
  FREE_IMAGE_FORMAT fif;
  std::uint64_t bytesPerFileByte;
  std::uint64_t bytesPerCpuSecond;
  const char* signature;
  std::size_t signatureBytes;
  std::size_t signatureOffset;
};

constexpr FormatLimits kFormatLimits[] = {
    {FIF_JP2, kJpeg2000Ratio, kJpeg2000Speed, "\0\0\0\x0cjP  \r\n\x87\n", 12, 0},
    {FIF_J2K, kJpeg2000Ratio, kJpeg2000Speed, "\xff\x4f\xff\x51", 4, 0},
    {FIF_WEBP, kWebPRatio, kJpegLikeSpeed, "WEBP", 4, 8},  // after "RIFF" and a length
    {FIF_JXR, kWebPRatio, kJpegLikeSpeed, "II\xbc", 3, 0},
    {FIF_JPEG, kJpegRatio, kJpegLikeSpeed, "\xff\xd8\xff", 3, 0},
    {FIF_JNG, kJpegRatio, kJpegLikeSpeed, "\x8bJNG", 4, 0},
    {FIF_MNG, kCommonRatio, kJpegLikeSpeed, "\x8aMNG", 4, 0},
    {FIF_GIF, kGifRatio, kJpegLikeSpeed, "GIF8", 4, 0},
    {FIF_PICT, kCommonRatio, kJpegLikeSpeed, nullptr, 0, 0},
    // The library takes every PNM file for PBM, whatever its P1 to P6.
    {FIF_PBM, kCommonRatio, kJpegLikeSpeed, "P", 1, 0},
    {FIF_PBMRAW, kCommonRatio, kJpegLikeSpeed, "P", 1, 0},
    {FIF_PGM, kCommonRatio, kJpegLikeSpeed, "P", 1, 0},
    {FIF_PGMRAW, kCommonRatio, kJpegLikeSpeed, "P", 1, 0},
    {FIF_PPM, kCommonRatio, kJpegLikeSpeed, "P", 1, 0},
    {FIF_PPMRAW, kCommonRatio, kJpegLikeSpeed, "P", 1, 0},
    {FIF_TIFF, kCommonRatio, kSlowSpeed, "II*\0", 4, 0},
    {FIF_TIFF, kCommonRatio, kSlowSpeed, "MM\0*", 4, 0},
    {FIF_TIFF, kCommonRatio, kSlowSpeed, "II+\0", 4, 0},  // BigTIFF
    {FIF_TIFF, kCommonRatio, kSlowSpeed, "MM\0+", 4, 0},
    {FIF_BMP, kBmpRunRatio, kSlowSpeed, "BM", 2, 0},
    {FIF_RAW, kCommonRatio, kSlowSpeed, nullptr, 0, 0},
    {FIF_XPM, kCommonRatio, kXpmSpeed, "/* XPM */", 9, 0},
};

const FormatLimits* LimitsOf(FREE_IMAGE_FORMAT fif) {
  for (const FormatLimits& limits : kFormatLimits) {
    if (limits.fif == fif) {
      return &limits;
    }
  }
  return nullptr;
}

unsigned CpuSecondsAt(std::uint64_t bytesPerSecond, std::uint64_t bitmapBytes) {
  return static_cast<unsigned>(
      std::min<std::uint64_t>(kMostSeconds, kBaseCpuSeconds + bitmapBytes / bytesPerSecond));
}

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kNoLimit / b ? kNoLimit : a * b;
}

}  // namespace

std::uint64_t MostBytesPerFileByte(FREE_IMAGE_FORMAT fif) {
  // Formats whose claim needs no signature: they get no more than the
  // common budget.
  if (fif == FIF_PNG) {
    return kPngRatio;
  }
  if (fif == FIF_TARGA) {
    return kTgaRunRatio;
  }
  const FormatLimits* limits = LimitsOf(fif);
  return limits ? limits->bytesPerFileByte : kCommonRatio;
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

std::uint64_t LargestDecodeBudget(std::uint64_t fileBytes, std::uint64_t memoryLeft) {
  return std::min(memoryLeft,
                  std::max(kAlwaysAllowedBytes, SaturatingProduct(fileBytes, kLargestRatio)));
}

FREE_IMAGE_FORMAT FormatTheBytesAllow(FREE_IMAGE_FORMAT claimed, const std::uint8_t* data,
                                      std::uint64_t size) {
  if (!LimitsOf(claimed)) {
    return claimed;  // no larger budget, no longer time: nothing to bear out
  }
  for (const FormatLimits& limits : kFormatLimits) {
    if (limits.fif == claimed && limits.signature &&
        size >= limits.signatureOffset + limits.signatureBytes &&
        std::memcmp(data + limits.signatureOffset, limits.signature, limits.signatureBytes) == 0) {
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
  const FormatLimits* limits = LimitsOf(fif);
  return CpuSecondsAt(limits ? limits->bytesPerCpuSecond : kCommonSpeed, bitmapBytes);
}

unsigned MostDecodeCpuSeconds(std::uint64_t bitmapBytes) {
  return CpuSecondsAt(kXpmSpeed, bitmapBytes);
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
