#include "InputFormats.h"

// The readers, each in its own file of headers/; each gives kDeclared or
// kInvalid.
DeclaredSize ReadPngSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadJpegSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadJngSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadGifSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadBmpSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadTgaSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadPnmSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadTiffSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadWebpSize(const std::uint8_t* data, std::uint64_t size);
DeclaredSize ReadJpeg2000Size(const std::uint8_t* data, std::uint64_t size);

namespace {

// Bitmap bytes a file byte may stand for, by format: above the most that
// the general writers (libvips, Pillow, ImageMagick, cjpeg, opj_compress)
// and the library's own reach on a flat picture of one colour, the most
// compressible there is (bench/compression-ratios-of-writers,
// bench/CompressionRatios.cpp; the figures and margins are in
// docs/decode-limits.md). Formats not measured get the common ratio.
constexpr std::uint64_t kCommonRatio = kCommonBytesPerFileByte;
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
// A JPEG 2000 file of a flat picture keeps the same few hundred bytes
// whatever its size, so no ratio lets them all through: this one lets them
// through up to 10000 x 10000 colour pixels.
constexpr std::uint64_t kJpeg2000Ratio = std::uint64_t{1} << 21;

// Decoding speeds, in bytes of bitmap a CPU second: four times below the
// slowest picture measured in each format (bench/DecodeCosts.cpp,
// bench/decode-costs.md), for a slower or busier machine than that one.
constexpr std::uint64_t kCommonSpeed = kCommonBytesPerCpuSecond;  // PNG, TARGA, PSD, ...
constexpr std::uint64_t kJpegLikeSpeed = 4000000;
constexpr std::uint64_t kSlowSpeed = 2000000;  // the codecs inside TIFF, BMP's runs
constexpr std::uint64_t kJpeg2000Speed = 900000;
constexpr std::uint64_t kXpmSpeed = 200000;  // a colour look-up a pixel

// The library takes every PNM file for PBM, whatever its P1 to P6, so one
// PNM stands for all in the fuzz target.
constexpr InputFormat kInputFormats[] = {
    {FIF_PNG, "PNG", ReadPngSize, kPngRatio, kCommonSpeed, {}, true},
    {FIF_JPEG, "JPEG", ReadJpegSize, kJpegRatio, kJpegLikeSpeed, {{"\xff\xd8\xff", 3, 0}}, true},
    {FIF_JNG, "JNG", ReadJngSize, kJpegRatio, kJpegLikeSpeed, {{"\x8bJNG", 4, 0}}, true},
    {FIF_GIF, "GIF", ReadGifSize, kGifRatio, kJpegLikeSpeed, {{"GIF8", 4, 0}}, true},
    {FIF_BMP, "BMP", ReadBmpSize, kBmpRunRatio, kSlowSpeed, {{"BM", 2, 0}}, true},
    {FIF_TARGA, "TGA", ReadTgaSize, kTgaRunRatio, kCommonSpeed, {}, true},
    {FIF_PBM, "PNM", ReadPnmSize, kCommonRatio, kJpegLikeSpeed, {{"P", 1, 0}}, true},
    {FIF_PBMRAW, "PNM", ReadPnmSize, kCommonRatio, kJpegLikeSpeed, {{"P", 1, 0}}, false},
    {FIF_PGM, "PNM", ReadPnmSize, kCommonRatio, kJpegLikeSpeed, {{"P", 1, 0}}, false},
    {FIF_PGMRAW, "PNM", ReadPnmSize, kCommonRatio, kJpegLikeSpeed, {{"P", 1, 0}}, false},
    {FIF_PPM, "PNM", ReadPnmSize, kCommonRatio, kJpegLikeSpeed, {{"P", 1, 0}}, false},
    {FIF_PPMRAW, "PNM", ReadPnmSize, kCommonRatio, kJpegLikeSpeed, {{"P", 1, 0}}, false},
    {FIF_TIFF,
     "TIFF",
     ReadTiffSize,
     kCommonRatio,
     kSlowSpeed,
     {{"II*\0", 4, 0}, {"MM\0*", 4, 0}, {"II+\0", 4, 0}, {"MM\0+", 4, 0}},  // and BigTIFF
     true},
    // "WEBP" comes after "RIFF" and a length.
    {FIF_WEBP, "WebP", ReadWebpSize, kWebPRatio, kJpegLikeSpeed, {{"WEBP", 4, 8}}, true},
    {FIF_J2K,
     "JPEG 2000",
     ReadJpeg2000Size,
     kJpeg2000Ratio,
     kJpeg2000Speed,
     {{"\xff\x4f\xff\x51", 4, 0}},
     true},
    {FIF_JP2,
     "JPEG 2000",
     ReadJpeg2000Size,
     kJpeg2000Ratio,
     kJpeg2000Speed,
     {{"\0\0\0\x0cjP  \r\n\x87\n", 12, 0}},
     true},
    // No reader of their own, but JPEG streams inside (JpegStreams.h).
    {FIF_MNG, nullptr, nullptr, kCommonRatio, kJpegLikeSpeed, {{"\x8aMNG", 4, 0}}, true},
    {FIF_PSD, nullptr, nullptr, kCommonRatio, kCommonSpeed, {}, true},
    {FIF_JXR, nullptr, nullptr, kWebPRatio, kJpegLikeSpeed, {{"II\xbc", 3, 0}}, false},
    {FIF_PICT, nullptr, nullptr, kCommonRatio, kJpegLikeSpeed, {}, false},
    {FIF_RAW, nullptr, nullptr, kCommonRatio, kSlowSpeed, {}, false},
    {FIF_XPM, nullptr, nullptr, kCommonRatio, kXpmSpeed, {{"/* XPM */", 9, 0}}, false},
};

}  // namespace

InputFormatTable InputFormats() {
  return {kInputFormats, sizeof kInputFormats / sizeof *kInputFormats};
}

const InputFormat* FindInputFormat(FREE_IMAGE_FORMAT fif) {
  for (const InputFormat& format : kInputFormats) {
    if (format.fif == fif) {
      return &format;
    }
  }
  return nullptr;
}

// Declared in DeclaredSize.h, defined beside the table it looks the reader up in.
DeclaredSize ReadDeclaredSize(FREE_IMAGE_FORMAT fif, const std::uint8_t* data, std::uint64_t size) {
  const InputFormat* format = FindInputFormat(fif);
  return format && format->readSize ? format->readSize(data, size) : DeclaredSize{};
}
