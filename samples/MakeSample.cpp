// Draws the sample images that the repository ships:
//   make_sample <out.png> [grey]
// A 24-bit picture of soft colour gradients, rings and a checkered band, or
// its 8-bit grey version. Fine detail makes the interpolation easy to see.

#include <cmath>
#include <cstdio>
#include <cstring>

#include <FreeImage.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage: make_sample <out.png> [grey]\n");
    return 2;
  }
  const bool grey = argc > 2 && std::strcmp(argv[2], "grey") == 0;
  const int width = 160;
  const int height = 120;
  FIBITMAP* image = FreeImage_Allocate(width, height, grey ? 8 : 24);
  if (grey) {
    RGBQUAD* palette = FreeImage_GetPalette(image);
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
  }
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(image, y);
    for (int x = 0; x < width; ++x) {
      const double dx = x - 0.62 * width;
      const double dy = y - 0.45 * height;
      const double ring = 0.5 + 0.5 * std::cos(std::sqrt(dx * dx + dy * dy) / 3.0);
      const bool band = y > 12 && y < 28 && ((x / 6 + y / 6) % 2 == 0);
      const double red = band ? 250 : 255.0 * x / (width - 1) * (0.4 + 0.6 * ring);
      const double green = band ? 250 : 255.0 * y / (height - 1) * (0.3 + 0.7 * ring);
      const double blue = band ? 40 : 255.0 * (1.0 - ring) * (1.0 - 0.5 * x / width);
      if (grey) {
        row[x] = static_cast<BYTE>(0.299 * red + 0.587 * green + 0.114 * blue);
      } else {
        row[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(red);
        row[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(green);
        row[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(blue);
      }
    }
  }
  FreeImage_SetDotsPerMeterX(image, 2835);
  FreeImage_SetDotsPerMeterY(image, 2835);
  const bool saved = FreeImage_Save(FIF_PNG, image, argv[1], PNG_Z_BEST_COMPRESSION);
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
