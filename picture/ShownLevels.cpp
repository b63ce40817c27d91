/*
 * Rewrites a min-is-white grey bitmap in place, pixels first and palette second, so that the
 * picture looks the same under an ascending ramp.
 */
#include "ShownLevels.h"

#include <cstdint>

void ShowAsMinIsBlack(FIBITMAP* picture) {
  if (FreeImage_GetBPP(picture) != 8 || FreeImage_GetColorType(picture) != FIC_MINISWHITE) {
    return;
  }
  const unsigned width = FreeImage_GetWidth(picture);
  const unsigned height = FreeImage_GetHeight(picture);
  for (unsigned y = 0; y < height; ++y) {
    std::uint8_t* row = FreeImage_GetScanLine(picture, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      row[x] = static_cast<std::uint8_t>(255 - row[x]);
    }
  }
  // Both halves must change together: index 200 showed level 55, and its new index 55 now shows
  // 55.
  RGBQUAD* palette = FreeImage_GetPalette(picture);
  for (unsigned i = 0; i < 256; ++i) {
    const auto level = static_cast<BYTE>(i);
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = level;
  }
}
