// Prints the bytes of the bitmap the image library decodes a file to (its
// rows of whole 32-bit words, as the tool's budget counts them): a writer
// may store a flat colour picture as a palette of one colour or as a bitmap
// of 1 bit a pixel, which the library then decodes to just that.
//   decoded_bitmap_bytes FILE

#include <cstdio>

#include <FreeImage.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decoded_bitmap_bytes FILE\n");
    return 2;
  }
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(argv[1], 0);
  if (fif == FIF_UNKNOWN) {
    return 1;
  }
  const int flags = FreeImage_FIFSupportsNoPixels(fif) ? FIF_LOAD_NOPIXELS : 0;
  FIBITMAP* image = FreeImage_Load(fif, argv[1], flags);
  if (!image) {
    return 1;
  }
  const unsigned long long rowBytes =
      (static_cast<unsigned long long>(FreeImage_GetWidth(image)) * FreeImage_GetBPP(image) + 31) /
      32 * 4;
  std::printf("%llu %u\n", rowBytes * FreeImage_GetHeight(image), FreeImage_GetBPP(image));
  FreeImage_Unload(image);
  return 0;
}
