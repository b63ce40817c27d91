// Prints how far each writer of the image library can compress a flat image:
// the bytes of the decoded bitmap over the bytes of the file, for the most
// compressible picture there is (one colour), at the writer's strongest
// settings. Decompression-bomb limits are chosen above these figures.
//   compression_ratios [side]      (default 8000: side x side pixels)

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <FreeImage.h>

namespace {

// One table row: a format, the kind of bitmap to feed it and how to save it. flags goes to the
// writer unchanged, so its meaning depends on fif: option bits for TIFF, a quality number for
// lossy WebP, a rate for JPEG 2000. settings is only the printed label.
struct Writer {
  FREE_IMAGE_FORMAT fif;
  FREE_IMAGE_TYPE type;
  unsigned bpp;
  int flags;
  const char* settings;
};

FIBITMAP* FlatImage(FREE_IMAGE_TYPE type, unsigned bpp, unsigned side) {
  FIBITMAP* image = FreeImage_AllocateT(type, static_cast<int>(side), static_cast<int>(side),
                                        static_cast<int>(bpp));
  // Maps index i to grey level i, so the zero pixels show as black. A failed allocation skips this
  // and is returned as null.
  if (image && bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(image);
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
  }
  return image;  // FreeImage_AllocateT leaves every pixel 0
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned side = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 8000;
  // type and bpp must agree: FIT_RGBF holds three 32-bit floats a pixel, hence 96.
  const std::vector<Writer> writers = {
      {FIF_BMP, FIT_BITMAP, 8, BMP_SAVE_RLE, "RLE"},
      {FIF_GIF, FIT_BITMAP, 8, 0, "LZW"},
      {FIF_PNG, FIT_BITMAP, 8, PNG_Z_BEST_COMPRESSION, "deflate, best"},
      {FIF_PNG, FIT_BITMAP, 24, PNG_Z_BEST_COMPRESSION, "deflate, best"},
      {FIF_TIFF, FIT_BITMAP, 8, TIFF_LZW, "LZW"},
      {FIF_TIFF, FIT_BITMAP, 24, TIFF_LZW, "LZW"},
      {FIF_TIFF, FIT_BITMAP, 24, TIFF_DEFLATE, "deflate"},
      {FIF_TIFF, FIT_BITMAP, 24, TIFF_JPEG, "JPEG"},
      {FIF_TARGA, FIT_BITMAP, 24, TARGA_SAVE_RLE, "RLE"},
      {FIF_PSD, FIT_BITMAP, 24, 0, "default"},
      {FIF_JPEG, FIT_BITMAP, 8, JPEG_QUALITYBAD, "quality 10"},
      {FIF_JPEG, FIT_BITMAP, 24, JPEG_QUALITYBAD | JPEG_PROGRESSIVE, "quality 10, progressive"},
      {FIF_JPEG, FIT_BITMAP, 24, JPEG_QUALITYBAD | JPEG_SUBSAMPLING_420, "quality 10, 4:2:0"},
      {FIF_JNG, FIT_BITMAP, 24, JPEG_QUALITYBAD, "quality 10"},
      {FIF_WEBP, FIT_BITMAP, 24, WEBP_LOSSLESS, "lossless"},
      {FIF_WEBP, FIT_BITMAP, 24, 1, "lossy, quality 1"},
      {FIF_J2K, FIT_BITMAP, 24, 512, "rate 512"},
      {FIF_JP2, FIT_BITMAP, 24, 512, "rate 512"},
      {FIF_JXR, FIT_BITMAP, 24, 1, "quality 1"},
      {FIF_EXR, FIT_RGBF, 96, EXR_ZIP, "ZIP"},
      {FIF_EXR, FIT_RGBF, 96, EXR_B44 | EXR_LC, "B44, LC"},
      {FIF_EXR, FIT_RGBF, 96, EXR_PIZ, "PIZ"},
      {FIF_HDR, FIT_RGBF, 96, 0, "RLE"},
  };
  std::printf("%u x %u pixels of one colour\n", side, side);
  std::printf("%-8s %-28s %4s %14s %12s %10s\n", "format", "settings", "bpp", "bitmap bytes",
              "file bytes", "ratio");
  for (const Writer& writer : writers) {
    // WebP holds at most 16383 pixels a side.
    const unsigned used = writer.fif == FIF_WEBP && side > 16383 ? 16383 : side;
    // Image and stream are released at the end of each pass, so only one bitmap is held at a time:
    // at side 8000 and 96 bpp that is 8000 x 12 x 8000 = 768,000,000 bytes.
    FIBITMAP* image = FlatImage(writer.type, writer.bpp, used);
    FIMEMORY* memory = FreeImage_OpenMemory();
    BYTE* data = nullptr;
    DWORD fileBytes = 0;
    // The order matters: saving needs an image, and the stream has bytes to hand out only after
    // saving. The size check keeps the division below from dividing by 0. A failure at any step
    // prints a "not written" row and the run goes on.
    if (image && FreeImage_SaveToMemory(writer.fif, image, memory, writer.flags) &&
        FreeImage_AcquireMemory(memory, &data, &fileBytes) && fileBytes > 0) {
      // The pitch includes the row fill to a multiple of 4 bytes: 1001 pixels at 24 bpp take 3003
      // bytes, but the pitch is 3004. Multiplying as double avoids 32-bit overflow.
      const double bitmapBytes =
          static_cast<double>(FreeImage_GetPitch(image)) * FreeImage_GetHeight(image);
      std::printf("%-8s %-28s %4u %14.0f %12lu %10.0f%s\n", FreeImage_GetFormatFromFIF(writer.fif),
                  writer.settings, writer.bpp, bitmapBytes, static_cast<unsigned long>(fileBytes),
                  bitmapBytes / fileBytes, used != side ? " (16383 a side)" : "");
    } else {
      std::printf("%-8s %-28s %4u (not written)\n", FreeImage_GetFormatFromFIF(writer.fif),
                  writer.settings, writer.bpp);
    }
    // Shows each row once it is done, even when output goes to a file or pipe.
    std::fflush(stdout);
    FreeImage_CloseMemory(memory);
    FreeImage_Unload(image);
  }
}
