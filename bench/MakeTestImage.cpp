// Draws a test picture and writes it in one of the library's formats:
//   make_test_image <flat|gradient|noise|photo> <width> <height> <format> <output>
//                   [grey] [plain]
// format is the library's name for it (PNG, JPEG, WebP, ...). GIF, and any
// format given "grey", gets an 8-bit grey picture, every other a 24-bit
// colour one. Each format is written with the settings that compress flat
// areas most, since those decide whether a file may pass for a
// decompression bomb, or with the library's defaults given "plain".

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <FreeImage.h>

namespace {

BYTE Level(const std::string& kind, unsigned x, unsigned y, unsigned channel, unsigned width,
           unsigned height, std::mt19937& random) {
  if (kind == "flat") {
    return static_cast<BYTE>(90 + 40 * channel);
  }
  if (kind == "gradient") {
    const double along = (static_cast<double>(x) / width + static_cast<double>(y) / height) / 2;
    return static_cast<BYTE>(255 * (channel == 1 ? 1 - along : along));
  }
  if (kind == "noise") {
    return static_cast<BYTE>(random());
  }
  // A smooth scene with a little sensor noise.
  const double u = static_cast<double>(x) / width;
  const double v = static_cast<double>(y) / height;
  const double scene = 0.5 + 0.25 * std::sin(9 * u + 3 * channel) * std::cos(7 * v) +
                       0.2 * std::sin(23 * u * v + channel);
  return static_cast<BYTE>(std::fmin(255, std::fmax(0, 255 * scene + random() % 7 - 3.0)));
}

int SaveFlags(FREE_IMAGE_FORMAT fif) {
  switch (fif) {
    case FIF_PNG:
      return PNG_Z_BEST_COMPRESSION;
    case FIF_JPEG:
    case FIF_JNG:
      return JPEG_QUALITYGOOD | JPEG_PROGRESSIVE;
    case FIF_TARGA:
      return TARGA_SAVE_RLE;
    case FIF_WEBP:
      return WEBP_LOSSLESS;
    case FIF_J2K:
    case FIF_JP2:
      return 512;  // rate
    default:
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::printf("Usage: make_test_image <flat|gradient|noise|photo> <width> <height> <format> "
                "<output> [grey] [plain]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const auto width = static_cast<unsigned>(std::atoi(argv[2]));
  const auto height = static_cast<unsigned>(std::atoi(argv[3]));
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFormat(argv[4]);
  bool grey = fif == FIF_GIF;
  bool plain = false;
  for (int extra = 6; extra < argc; ++extra) {
    grey = grey || std::strcmp(argv[extra], "grey") == 0;
    plain = plain || std::strcmp(argv[extra], "plain") == 0;
  }
  const unsigned bpp = grey ? 8 : 24;
  FIBITMAP* image = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                       static_cast<int>(bpp));
  if (fif == FIF_UNKNOWN || !image) {
    std::printf("cannot make a %s image of %u x %u\n", argv[4], width, height);
    return 1;
  }
  if (bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(image);
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
  }
  std::mt19937 random(1);
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(image, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      for (unsigned channel = 0; channel < bpp / 8; ++channel) {
        row[x * (bpp / 8) + channel] = Level(kind, x, y, channel, width, height, random);
      }
    }
  }
  const bool saved = FreeImage_Save(fif, image, argv[5], plain ? 0 : SaveFlags(fif));
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
