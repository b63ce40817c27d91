/*
 * Moves a bitmap's size, palette, transparency and resolution between the library's form and a
 * plain description. A description read from a bitmap takes its colour type from that bitmap; one
 * filled in elsewhere gets it from a one-pixel probe, dressed by the same routine that dresses
 * full bitmaps.
 */
#include "PictureDescription.h"

#include <algorithm>
#include <cstring>

namespace {

unsigned PaletteColours(FREE_IMAGE_TYPE type, unsigned bpp) {
  // A 4-bit bitmap gives 16 entries; the largest result, 256 at 8 bits, just fills the
  // description's palette array.
  return type == FIT_BITMAP && bpp <= 8 ? 1u << bpp : 0;
}

}  // namespace

bool SetColourType(PictureDescription* description) {
  description->colours = PaletteColours(description->type, description->bpp);
  description->colourType = FIC_RGB;
  if (description->colours == 0) {
    return true;
  }
  // The library's colour type of a palette bitmap reads only its palette,
  // so one pixel of the kind gives the whole picture's.
  FIBITMAP* probe =
      FreeImage_AllocateT(description->type, 1, 1, static_cast<int>(description->bpp));
  if (!probe) {
    return false;
  }
  // The palette must be in place before the library is asked for the colour type. This copies it
  // only because colours was set above.
  ApplyDescription(*description, probe);
  description->colourType = FreeImage_GetColorType(probe);
  FreeImage_Unload(probe);
  return true;
}

PictureDescription DescriptionOf(FIBITMAP* bitmap) {
  PictureDescription description;
  description.width = FreeImage_GetWidth(bitmap);
  description.height = FreeImage_GetHeight(bitmap);
  description.bpp = FreeImage_GetBPP(bitmap);
  description.type = FreeImage_GetImageType(bitmap);
  description.colours = PaletteColours(description.type, description.bpp);
  // Without a palette, colourType keeps its default FIC_RGB, matching what SetColourType gives.
  if (description.colours != 0) {
    std::memcpy(description.palette, FreeImage_GetPalette(bitmap),
                description.colours * sizeof(RGBQUAD));
    description.colourType = FreeImage_GetColorType(bitmap);
  }
  // The cap keeps the copy below within the 256-byte transparency array.
  description.transparencyCount = std::min(FreeImage_GetTransparencyCount(bitmap), 256u);
  if (const BYTE* table = FreeImage_GetTransparencyTable(bitmap)) {
    std::memcpy(description.transparency, table, description.transparencyCount);
  }
  description.dotsPerMeterX = FreeImage_GetDotsPerMeterX(bitmap);
  description.dotsPerMeterY = FreeImage_GetDotsPerMeterY(bitmap);
  return description;
}

SourceGeometry GeometryOf(const PictureDescription& description) {
  SourceGeometry geometry;
  geometry.width = description.width;
  geometry.height = description.height;
  geometry.bpp = description.bpp;
  // Only 8-bit pictures set this; a 1-bit picture whose palette runs from white to black still
  // gives false.
  geometry.minIsWhite = description.bpp == 8 && description.colourType == FIC_MINISWHITE;
  geometry.dotsPerMeterX = description.dotsPerMeterX;
  geometry.dotsPerMeterY = description.dotsPerMeterY;
  return geometry;
}

void ApplyDescription(const PictureDescription& description, FIBITMAP* bitmap) {
  // The copy writes colours entries, so bitmap must have the description's depth, or a smaller
  // palette would be overrun.
  if (description.colours != 0 && FreeImage_GetPalette(bitmap)) {
    std::memcpy(FreeImage_GetPalette(bitmap), description.palette,
                description.colours * sizeof(RGBQUAD));
  }
  if (description.transparencyCount != 0) {
    BYTE table[256];
    // The library's setter takes a non-const pointer, so it gets a local copy of the const
    // description's table.
    std::memcpy(table, description.transparency, sizeof table);
    FreeImage_SetTransparencyTable(bitmap, table, static_cast<int>(description.transparencyCount));
  }
  FreeImage_SetDotsPerMeterX(bitmap, description.dotsPerMeterX);
  FreeImage_SetDotsPerMeterY(bitmap, description.dotsPerMeterY);
}
