#include "TurnUpright.h"

#include <cstdint>
#include <cstring>

bool TurnsSides(unsigned orientation) { return orientation >= 5 && orientation <= 8; }

OwnedBitmap TurnUpright(FIBITMAP* picture, unsigned orientation) {
  const unsigned bpp = FreeImage_GetBPP(picture);
  if (orientation < 2 || orientation > 8 || FreeImage_GetImageType(picture) != FIT_BITMAP ||
      (bpp != 8 && bpp != 24)) {
    return nullptr;
  }
  const unsigned w = FreeImage_GetWidth(picture);
  const unsigned h = FreeImage_GetHeight(picture);
  const bool turned = TurnsSides(orientation);
  const unsigned uprightWidth = turned ? h : w;
  const unsigned uprightHeight = turned ? w : h;
  OwnedBitmap upright(FreeImage_Allocate(static_cast<int>(uprightWidth),
                                         static_cast<int>(uprightHeight), static_cast<int>(bpp)));
  if (!upright) {
    return nullptr;
  }
  if (bpp == 8) {
    std::memcpy(FreeImage_GetPalette(upright.get()), FreeImage_GetPalette(picture),
                256 * sizeof(RGBQUAD));
  }
  const unsigned dotsX = FreeImage_GetDotsPerMeterX(picture);
  const unsigned dotsY = FreeImage_GetDotsPerMeterY(picture);
  FreeImage_SetDotsPerMeterX(upright.get(), turned ? dotsY : dotsX);
  FreeImage_SetDotsPerMeterY(upright.get(), turned ? dotsX : dotsY);
  const unsigned B = bpp / 8;
  // Rows counted from the top, as the orientation counts them; the
  // library keeps the bottom line first.
  const auto storedRow = [&](unsigned y) {
    return FreeImage_GetScanLine(picture, static_cast<int>(h - 1 - y));
  };
  for (unsigned y = 0; y < uprightHeight; ++y) {
    std::uint8_t* out =
        FreeImage_GetScanLine(upright.get(), static_cast<int>(uprightHeight - 1 - y));
    for (unsigned x = 0; x < uprightWidth; ++x) {
      unsigned sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        default:
          sx = w - 1 - y;
          sy = x;
          break;  // 8
      }
      std::memcpy(out + std::size_t{x} * B, storedRow(sy) + std::size_t{sx} * B, B);
    }
  }
  return upright;
}
