/*
 * Checks that the colour type worked out from a PictureDescription agrees with the one FreeImage
 * reads from a real bitmap. The first test builds palettes at 1, 4 and 8 bits, some with a
 * transparency table, and fills a description with the same entries. The second covers depths that
 * have no palette.
 */
#include "PictureDescription.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

enum class Palette { kRisingGrey, kFallingGrey, kColoured };

struct Case {
  unsigned bpp;
  Palette palette;
  unsigned transparent;  // entries of the transparency table, the first at 0
};

// A palette bitmap of the library's and the description the decoder's
// offer would give of it: the colour type read from the description must
// be the one the library reads from the bitmap.
TEST(PictureDescription, GivesTheLibrarysColourTypeOfEachPalette) {
  const Case cases[] = {
      {1, Palette::kRisingGrey, 0}, {1, Palette::kFallingGrey, 0}, {1, Palette::kColoured, 0},
      {4, Palette::kRisingGrey, 0}, {4, Palette::kFallingGrey, 0}, {4, Palette::kColoured, 0},
      {8, Palette::kRisingGrey, 0}, {8, Palette::kFallingGrey, 0}, {8, Palette::kColoured, 0},
      {8, Palette::kRisingGrey, 3}, {8, Palette::kFallingGrey, 1}, {1, Palette::kRisingGrey, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bits, palette " << static_cast<int>(c.palette)
                                    << ", " << c.transparent << " transparent");
    FIBITMAP* bitmap = FreeImage_Allocate(3, 2, static_cast<int>(c.bpp));
    ASSERT_NE(bitmap, nullptr);
    const unsigned entries = 1u << c.bpp;
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (unsigned i = 0; i < entries; ++i) {
      // Spreads the entries evenly from 0 to 255: at 4 bits the step is 17, so entry 3 gets 51, or
      // 204 when falling.
      const unsigned level = i * 255 / (entries - 1);
      const BYTE shown =
          static_cast<BYTE>(c.palette == Palette::kFallingGrey ? 255 - level : level);
      palette[i].rgbRed = shown;
      // Halving green makes the channels differ. Entry 0 stays black, so at 1 bit only entry 1
      // (255, 127, 255) shows colour.
      palette[i].rgbGreen = c.palette == Palette::kColoured ? static_cast<BYTE>(shown / 2) : shown;
      palette[i].rgbBlue = shown;
    }
    BYTE table[256];
    std::memset(table, 0, sizeof table);
    if (c.transparent > 0) {
      FreeImage_SetTransparencyTable(bitmap, table, static_cast<int>(c.transparent));
    }
    PictureDescription description;
    description.width = 3;
    description.height = 2;
    description.bpp = c.bpp;
    // SetColourType is handed nothing but the description, so depth, palette and transparency
    // count must be in place before it runs.
    std::memcpy(description.palette, palette, entries * sizeof(RGBQUAD));
    description.transparencyCount = c.transparent;
    ASSERT_TRUE(SetColourType(&description));
    EXPECT_EQ(description.colours, entries);
    EXPECT_EQ(description.colourType, FreeImage_GetColorType(bitmap));
    EXPECT_EQ(DescriptionOf(bitmap).colourType, FreeImage_GetColorType(bitmap));
    FreeImage_Unload(bitmap);
  }
}

TEST(PictureDescription, HasNoPaletteBeyondEightBits) {
  for (unsigned bpp : {24u, 32u}) {
    PictureDescription description;
    description.bpp = bpp;
    ASSERT_TRUE(SetColourType(&description));
    EXPECT_EQ(description.colours, 0u);
    // Grey direction is a matter of 8-bit palettes, so it must stay false here.
    EXPECT_FALSE(GeometryOf(description).minIsWhite);
  }
}

}  // namespace
