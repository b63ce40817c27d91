// Draws the sample images that the repository ships:
//   make_sample <out.png> [grey] [width height]
// A 24-bit picture of soft colour gradients, rings and a checkered band, or
// its 8-bit grey version. Fine detail makes the interpolation easy to see.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <FreeImage.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage: make_sample <out.png> [grey|colour] [width height]\n");
    return 2;
  }
  const bool grey = argc > 2 && std::strcmp(argv[2], "grey") == 0;
  // Larger pictures for measurements scale the same drawing.
  const int width = argc > 4 ? std::atoi(argv[3]) : 160;
  const int height = argc > 4 ? std::atoi(argv[4]) : 120;
  const double scale = width / 160.0;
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
      const double dx = (x - 0.62 * width) / scale;
      const double dy = (y - 0.45 * height) / scale;
      const double ring = 0.5 + 0.5 * std::cos(std::sqrt(dx * dx + dy * dy) / 3.0);
      const int u = static_cast<int>(x / scale);
      const int v = static_cast<int>(y / scale);
      const bool band = v > 12 && v < 28 && ((u / 6 + v / 6) % 2 == 0);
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
