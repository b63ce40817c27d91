/*
 * Builds a turned or mirrored copy of an 8-bit or 24-bit bitmap by walking the destination and
 * fetching each pixel from the stored one. The orientation picks one linear map from destination
 * to stored coordinates, so a single copying loop serves all seven cases. Both bitmaps are
 * addressed from the top down, while the library's scan lines run from the bottom up. The source
 * is only read, and the caller owns the result.
 */
#include "TurnUpright.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

bool TurnsSides(unsigned orientation) { return orientation >= 5 && orientation <= 8; }

OwnedBitmap TurnUpright(FIBITMAP* picture, unsigned orientation) {
  const unsigned bpp = FreeImage_GetBPP(picture);
  // This check also keeps the index into maps within 0 to 6 and makes a pixel a whole number of
  // bytes.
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
  // Stored pixel (sx, sy) of upright (x, y) is (ax x + bx y + cx, ay x + by y
  // + cy), rows counted from the top as the orientation counts them (the
  // library keeps the bottom line first).
  const std::int64_t W = w - 1, H = h - 1;
  struct Map {
    std::int64_t ax, bx, cx, ay, by, cy;
  };
  const Map maps[] = {{-1, 0, W, 0, 1, 0}, {-1, 0, W, 0, -1, H}, {1, 0, 0, 0, -1, H},
                      {0, 1, 0, 1, 0, 0},  {0, 1, 0, -1, 0, H},  {0, -1, W, -1, 0, H},
                      {0, -1, W, 1, 0, 0}};
  const Map& m = maps[orientation - 2];
  std::vector<const std::uint8_t*> storedRows(h);
  for (unsigned y = 0; y < h; ++y) {
    // Flipped once here, so that the maps can count stored rows from the top.
    storedRows[y] = FreeImage_GetScanLine(picture, static_cast<int>(h - 1 - y));
  }
  // Tiles keep the rows a turn reads across within the cache.
  constexpr unsigned kTile = 64;
  for (unsigned ty = 0; ty < uprightHeight; ty += kTile) {
    for (unsigned tx = 0; tx < uprightWidth; tx += kTile) {
      for (unsigned y = ty; y < std::min(ty + kTile, uprightHeight); ++y) {
        std::uint8_t* out =
            FreeImage_GetScanLine(upright.get(), static_cast<int>(uprightHeight - 1 - y));
        for (unsigned x = tx; x < std::min(tx + kTile, uprightWidth); ++x) {
          // Signed 64-bit arithmetic lets the negative coefficients work. With orientation 6 and a
          // 3 x 2 stored picture, upright (1, 0) gives sx = 0 and sy = -1 + 1 = 0, the stored top
          // left pixel.
          const std::int64_t sx = m.ax * x + m.bx * y + m.cx;
          const std::int64_t sy = m.ay * x + m.by * y + m.cy;
          std::memcpy(out + std::size_t{x} * B, storedRows[sy] + sx * B, B);
        }
      }
    }
  }
  return upright;
}
