/*
 * Checks turning on pictures small enough to write out by hand. Expected rows are listed from the
 * top down, and TopDown reverses them on the way into a bitmap and again on the way out. One test
 * covers orientations 2 to 8 on grey, one checks that colour pixels move whole, and one covers
 * values that give no bitmap.
 */
#include <vector>

#include <gtest/gtest.h>

#include "TestBitmaps.h"
#include "TurnUpright.h"

namespace {

// Rows from the top down, as the orientation counts them; bitmaps hold the
// bottom line first.
Rows TopDown(Rows rows) { return Rows(rows.rbegin(), rows.rend()); }

TEST(TurnUpright, EachOrientationAsPillowsTransposesShowIt) {
  // What Pillow's exif_transpose gives for each value (FLIP_LEFT_RIGHT,
  // ROTATE_180, FLIP_TOP_BOTTOM, TRANSPOSE, ROTATE_270, TRANSVERSE,
  // ROTATE_90) on the picture shown as 1 2 3 over 4 5 6.
  const Rows stored = {{1, 2, 3}, {4, 5, 6}};
  // Indexed by the orientation itself, so entries 0 and 1 are empty and unused.
  const Rows upright[9] = {{},
                           {},
                           {{3, 2, 1}, {6, 5, 4}},
                           {{6, 5, 4}, {3, 2, 1}},
                           {{4, 5, 6}, {1, 2, 3}},
                           {{1, 4}, {2, 5}, {3, 6}},
                           {{4, 1}, {5, 2}, {6, 3}},
                           {{6, 3}, {5, 2}, {4, 1}},
                           {{3, 6}, {2, 5}, {1, 4}}};
  Bitmap picture = MakeBitmap(8, TopDown(stored));
  FreeImage_SetDotsPerMeterX(picture.get(), 1000);
  FreeImage_SetDotsPerMeterY(picture.get(), 2000);
  for (unsigned orientation = 2; orientation <= 8; ++orientation) {
    const OwnedBitmap turned = TurnUpright(picture.get(), orientation);
    ASSERT_TRUE(turned) << orientation;
    EXPECT_EQ(TopDown(PixelRows(turned.get())), upright[orientation]) << orientation;
    const bool sides = orientation >= 5;
    EXPECT_EQ(TurnsSides(orientation), sides);
    // Unequal resolutions on the source show whether they are exchanged exactly when the sides
    // are.
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(turned.get()), sides ? 2000u : 1000u) << orientation;
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(turned.get()), sides ? 1000u : 2000u) << orientation;
    EXPECT_EQ(FreeImage_GetColorType(turned.get()), FIC_MINISBLACK);
  }
}

TEST(TurnUpright, MovesWholePixelsOfColour) {
  const Bitmap picture = MakeBitmap(24, TopDown({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}));
  const OwnedBitmap turned = TurnUpright(picture.get(), 6);
  ASSERT_TRUE(turned);
  // The upright top left pixel is the stored bottom left one, 7 8 9, with its three bytes still in
  // order.
  EXPECT_EQ(TopDown(PixelRows(turned.get())), (Rows{{7, 8, 9, 1, 2, 3}, {10, 11, 12, 4, 5, 6}}));
}

TEST(TurnUpright, NoTurnForUprightOrUnknownValues) {
  const Bitmap picture = MakeBitmap(8, {{1}});
  // These lie on both sides of the range 2 to 8, up to the largest 16-bit value.
  for (unsigned orientation : {0u, 1u, 9u, 65535u}) {
    EXPECT_FALSE(TurnUpright(picture.get(), orientation)) << orientation;
    EXPECT_FALSE(TurnsSides(orientation));
  }
}

}  // namespace
