/*
 * Converts between plain byte rows and FreeImage bitmaps, so that tests can state pixels and
 * compare them without handling row alignment. Random bitmaps go through the same constructor for
 * their allocation and palette, then have their whole buffer overwritten.
 */
#include "TestBitmaps.h"

#include <random>
#include <stdexcept>

Bitmap MakeBitmap(unsigned bpp, const Rows& rows) {
  const unsigned bytesPerPixel = bpp / 8;
  // The first row sets the width (12 bytes at 24 bits make 4 pixels), so every row must have its
  // length. With no rows, at() throws.
  const unsigned width = static_cast<unsigned>(rows.at(0).size()) / bytesPerPixel;
  Bitmap bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(rows.size()),
                                   static_cast<int>(bpp)));
  if (!bitmap) {
    throw std::runtime_error("cannot allocate a test bitmap");
  }
  if (bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
  }
  for (unsigned y = 0; y < rows.size(); ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    std::copy(rows[y].begin(), rows[y].end(), line);
  }
  return bitmap;
}

Bitmap MakeRandomBitmap(unsigned bpp, unsigned width, unsigned height, std::uint32_t seed) {
  Rows rows(height, std::vector<std::uint8_t>(width * (bpp / 8)));
  Bitmap bitmap = MakeBitmap(bpp, rows);
  std::mt19937 random(seed);
  BYTE* bits = FreeImage_GetBits(bitmap.get());
  const std::size_t bytes = static_cast<std::size_t>(FreeImage_GetPitch(bitmap.get())) * height;
  // Runs over whole pitches, so the fill bytes get random values as well; the same seed repeats
  // the same buffer.
  for (std::size_t i = 0; i < bytes; ++i) {
    bits[i] = static_cast<BYTE>(random());
  }
  return bitmap;
}

Rows PixelRows(FIBITMAP* bitmap) {
  // Counts pixel bytes only, so bitmaps that differ just in their fill compare equal.
  const unsigned rowBytes = FreeImage_GetWidth(bitmap) * (FreeImage_GetBPP(bitmap) / 8);
  Rows rows;
  for (unsigned y = 0; y < FreeImage_GetHeight(bitmap); ++y) {
    const BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
    rows.emplace_back(line, line + rowBytes);
  }
  return rows;
}
