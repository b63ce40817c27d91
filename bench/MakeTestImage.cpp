// Draws a test picture and writes it in one of the library's formats:
//   make_test_image <flat|gradient|noise|photo> <width> <height> <format> <output>
//                   [grey] [plain]
// format is the library's name for it (PNG, JPEG, WebP, ...). GIF, and any
// format given "grey", gets an 8-bit grey picture, every other a 24-bit
// colour one. Each format is written with the settings that compress flat
// areas most, since those decide whether a file may pass for a
// decompression bomb, or with the library's defaults given "plain".

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <FreeImage.h>

#include "TestPicture.h"

namespace {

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
  FIBITMAP* image = fif == FIF_UNKNOWN ? nullptr : DrawTestPicture(kind, width, height, bpp);
  if (!image) {
    std::printf("cannot make a %s image of %u x %u\n", argv[4], width, height);
    return 1;
  }
  const bool saved = FreeImage_Save(fif, image, argv[5], plain ? 0 : SaveFlags(fif));
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
