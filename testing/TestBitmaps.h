#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <FreeImage.h>

struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// Pixel bytes of each buffer row, row 0 (the bottom line) first, without the
// row's alignment fill.
using Rows = std::vector<std::vector<std::uint8_t>>;

// An 8-bit (grey-ramp palette) or 24-bit bitmap holding rows.
Bitmap MakeBitmap(unsigned bpp, const Rows& rows);

// A width x height bitmap of random bytes, alignment fill included.
Bitmap MakeRandomBitmap(unsigned bpp, unsigned width, unsigned height, std::uint32_t seed);

Rows PixelRows(FIBITMAP* bitmap);
