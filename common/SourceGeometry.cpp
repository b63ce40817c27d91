/*
 * Reads a bitmap's size, depth, grey direction and resolution from FreeImage into a plain struct,
 * and works out the row pitch from its width and depth.
 */
#include "SourceGeometry.h"

#include "BitmapLayout.h"

std::uint64_t RowPitch(const SourceGeometry& geometry) {
  return RowBytes(geometry.width, geometry.bpp);
}

SourceGeometry GeometryOf(FIBITMAP* bitmap) {
  SourceGeometry geometry;
  geometry.width = FreeImage_GetWidth(bitmap);
  geometry.height = FreeImage_GetHeight(bitmap);
  geometry.bpp = FreeImage_GetBPP(bitmap);
  // A descending ramp at 1 or 4 bits leaves this false.
  geometry.minIsWhite = geometry.bpp == 8 && FreeImage_GetColorType(bitmap) == FIC_MINISWHITE;
  geometry.dotsPerMeterX = FreeImage_GetDotsPerMeterX(bitmap);
  geometry.dotsPerMeterY = FreeImage_GetDotsPerMeterY(bitmap);
  return geometry;
}
