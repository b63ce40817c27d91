/*
 * Paints a synthetic picture one channel byte at a time, row by row. A single generator with a
 * fixed seed is handed by reference to each sample, so the loop order decides which random number
 * lands where, and changing it changes the noisy pictures.
 */
#include "TestPicture.h"

#include <cmath>
#include <random>

namespace {

BYTE Level(const std::string& kind, unsigned x, unsigned y, unsigned channel, unsigned width,
           unsigned height, std::mt19937& random) {
  if (kind == "flat") {
    return static_cast<BYTE>(90 + 40 * channel);
  }
  if (kind == "gradient") {
    const double along = (static_cast<double>(x) / width + static_cast<double>(y) / height) / 2;
    // Channel 1 runs against the others: at x = 0, y = 0 it is 255 while they are 0.
    return static_cast<BYTE>(255 * (channel == 1 ? 1 - along : along));
  }
  if (kind == "noise") {
    return static_cast<BYTE>(random());
  }
  const double u = static_cast<double>(x) / width;
  const double v = static_cast<double>(y) / height;
  const double scene = 0.5 + 0.25 * std::sin(9 * u + 3 * channel) * std::cos(7 * v) +
                       0.2 * std::sin(23 * u * v + channel);
  // The waves keep scene within 0.05 to 0.95, and the noise adds -3 to +3, so a sample lies
  // between about 9 and 246.
  return static_cast<BYTE>(std::fmin(255, std::fmax(0, 255 * scene + random() % 7 - 3.0)));
}

}  // namespace

FIBITMAP* DrawTestPicture(const std::string& kind, unsigned width, unsigned height, unsigned bpp) {
  FIBITMAP* image =
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bpp));
  if (!image) {
    return nullptr;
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
  return image;
}
