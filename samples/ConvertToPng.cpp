// Converts an image the library reads (tavimo's filtered.tif, say) to PNG,
// for showing it where TIFF does not display:
//   convert_to_png <in> <out.png>

#include <cstdio>

#include <FreeImage.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("Usage: convert_to_png <in> <out.png>\n");
    return 2;
  }
  FIBITMAP* image = FreeImage_Load(FreeImage_GetFileType(argv[1], 0), argv[1], 0);
  if (!image) {
    std::printf("Cannot read %s\n", argv[1]);
    return 1;
  }
  const bool saved = FreeImage_Save(FIF_PNG, image, argv[2], PNG_Z_BEST_COMPRESSION);
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
