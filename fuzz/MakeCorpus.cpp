// Writes the fuzzer's seed corpus: small images in every format and depth
// that the library can write, each behind the harness's leading byte.
//   make_corpus <directory>

#include <cstdio>
#include <string>

#include <FreeImage.h>

namespace {

FIBITMAP* Pattern(unsigned bpp) {
  FIBITMAP* image = FreeImage_Allocate(13, 7, static_cast<int>(bpp));
  if (bpp <= 8) {
    RGBQUAD* palette = FreeImage_GetPalette(image);
    for (unsigned i = 0; i < (1u << bpp); ++i) {
      palette[i].rgbRed = static_cast<BYTE>(i * 255 / ((1u << bpp) - 1));
      palette[i].rgbGreen = static_cast<BYTE>(255 - palette[i].rgbRed);
      palette[i].rgbBlue = static_cast<BYTE>(i * 37);
    }
  }
  BYTE* bits = FreeImage_GetBits(image);
  for (unsigned i = 0; i < FreeImage_GetPitch(image) * FreeImage_GetHeight(image); ++i) {
    bits[i] = static_cast<BYTE>(i * 29 + i / 7);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("Usage: make_corpus <directory>\n");
    return 2;
  }
  int written = 0;
  for (unsigned bpp : {1u, 4u, 8u, 24u, 32u}) {
    FIBITMAP* image = Pattern(bpp);
    for (int fif = 0; fif < FreeImage_GetFIFCount(); ++fif) {
      const auto format = static_cast<FREE_IMAGE_FORMAT>(fif);
      if (!FreeImage_FIFSupportsWriting(format) || !FreeImage_FIFSupportsExportBPP(format, bpp)) {
        continue;
      }
      FIMEMORY* memory = FreeImage_OpenMemory();
      if (FreeImage_SaveToMemory(format, image, memory, 0)) {
        BYTE* bytes = nullptr;
        DWORD size = 0;
        FreeImage_AcquireMemory(memory, &bytes, &size);
        const std::string path = std::string(argv[1]) + "/" + FreeImage_GetFormatFromFIF(format) +
                                 "-" + std::to_string(bpp);
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
          // Spreads the seeds over the harness's ratios, without extension.
          const unsigned char lead = static_cast<unsigned char>(written % 8);
          std::fwrite(&lead, 1, 1, file);
          std::fwrite(bytes, 1, size, file);
          std::fclose(file);
          ++written;
        }
      }
      FreeImage_CloseMemory(memory);
    }
    FreeImage_Unload(image);
  }
  std::printf("%d seed files in %s\n", written, argv[1]);
  return written > 0 ? 0 : 1;
}
