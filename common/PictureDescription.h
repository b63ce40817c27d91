#pragma once

#include <cstdint>

#include <FreeImage.h>

#include "SourceGeometry.h"

// A decoded picture without its pixels, as the decoder described it: its
// size and kind, palette, transparency table and resolution.
struct PictureDescription {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bpp = 24;
  FREE_IMAGE_TYPE type = FIT_BITMAP;
  // The palette's entries, of which the first colours are used (2^bpp for
  // a bitmap of at most 8 bits, else none).
  RGBQUAD palette[256] = {};
  unsigned colours = 0;
  // FreeImage_GetColorType's answer for the palette and its transparency
  // (FIC_PALETTE, FIC_MINISBLACK or FIC_MINISWHITE); FIC_RGB where there is
  // no palette.
  FREE_IMAGE_COLOR_TYPE colourType = FIC_RGB;
  BYTE transparency[256] = {};
  unsigned transparencyCount = 0;
  unsigned dotsPerMeterX = 0;
  unsigned dotsPerMeterY = 0;
};

// Gives description its colours and colour type from its palette and
// transparency as the library would for a bitmap of its kind; false when
// the library cannot make the one-pixel bitmap it asks.
bool SetColourType(PictureDescription* description);

// The description of a bitmap the library holds, whose palette's colour
// type the library reads from the bitmap itself.
PictureDescription DescriptionOf(FIBITMAP* bitmap);

// The geometry the resize takes from a description.
SourceGeometry GeometryOf(const PictureDescription& description);

// Gives bitmap, of description's size and kind, its palette, transparency
// and resolution.
void ApplyDescription(const PictureDescription& description, FIBITMAP* bitmap);
