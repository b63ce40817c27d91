#pragma once

#include <cstdint>

#include <FreeImage.h>

// What the resize needs to know of a decoded picture besides its pixels:
// its size and kind, and the resolution the result carries over.
struct SourceGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bpp = 24;        // 8 (grey levels, or palette indices read as grey) or 24
  bool minIsWhite = false;  // 8-bit: the palette is a descending grey ramp
  unsigned dotsPerMeterX = 0;
  unsigned dotsPerMeterY = 0;
};

// The bytes of one of the picture's rows as the image library lays them
// out (BitmapLayout.h's RowBytes): what every row source gives a row.
std::uint64_t RowPitch(const SourceGeometry& geometry);

// The geometry of a bitmap the library holds.
SourceGeometry GeometryOf(FIBITMAP* bitmap);
