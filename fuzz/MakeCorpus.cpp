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

// Writes image in every format that can hold it; returns how many.
int WriteInEveryFormat(FIBITMAP* image, const std::string& directory, const std::string& kind,
                       int written) {
  const int before = written;
  for (int fif = 0; fif < FreeImage_GetFIFCount(); ++fif) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(fif);
    if (!FreeImage_FIFSupportsWriting(format) ||
        !FreeImage_FIFSupportsExportType(format, FreeImage_GetImageType(image)) ||
        (FreeImage_GetImageType(image) == FIT_BITMAP &&
         !FreeImage_FIFSupportsExportBPP(format, static_cast<int>(FreeImage_GetBPP(image))))) {
      continue;
    }
    FIMEMORY* memory = FreeImage_OpenMemory();
    if (FreeImage_SaveToMemory(format, image, memory, 0)) {
      BYTE* bytes = nullptr;
      DWORD size = 0;
      FreeImage_AcquireMemory(memory, &bytes, &size);
      const std::string path = directory + "/" + FreeImage_GetFormatFromFIF(format) + "-" + kind;
      if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        // Spreads the seeds over the harness's ratios and kernels, without
        // extension.
        const unsigned char lead = static_cast<unsigned char>(written % 8 | (written / 8 % 4) << 6);
        std::fwrite(&lead, 1, 1, file);
        std::fwrite(bytes, 1, size, file);
        std::fclose(file);
        ++written;
      }
    }
    FreeImage_CloseMemory(memory);
  }
  return written - before;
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
    written += WriteInEveryFormat(image, argv[1], std::to_string(bpp), written);
    FreeImage_Unload(image);
  }
  // Kinds the tool refuses, in the formats that keep them.
  for (FREE_IMAGE_TYPE type : {FIT_UINT16, FIT_RGB16, FIT_RGBA16, FIT_FLOAT, FIT_RGBF}) {
    FIBITMAP* image = FreeImage_AllocateT(type, 13, 7);
    written += WriteInEveryFormat(image, argv[1], "type" + std::to_string(type), written);
    FreeImage_Unload(image);
  }
  std::printf("%d seed files in %s\n", written, argv[1]);
  return written > 0 ? 0 : 1;
}
