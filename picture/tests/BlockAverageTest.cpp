/*
 * Checks block averaging against a plain reference that sums each block pixel by pixel. Small
 * hand-computed pictures pin down rounding, edge blocks, channels, palette and resolution; larger
 * random ones compare whole results across thread counts and when thread starts fail. Further
 * tests feed the rows through a callback, counting the reads and making one fail, and pass in
 * kinds of bitmap that must be refused. Rows are compared in the library's order, bottom line
 * first.
 */
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "BlockAverage.h"
#include "StartThreads.h"
#include "TestBitmaps.h"

namespace {

// The definition, one block at a time: the mean of the pixels the block
// holds, rounded half up.
Rows ReferenceAverage(FIBITMAP* source, BlockSides sides) {
  const Rows rows = PixelRows(source);
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  const unsigned B = FreeImage_GetBPP(source) / 8;
  Rows out;
  for (unsigned by = 0; by < height; by += sides.height) {
    std::vector<std::uint8_t> line;
    for (unsigned bx = 0; bx < width; bx += sides.width) {
      for (unsigned k = 0; k < B; ++k) {
        std::uint64_t sum = 0, count = 0;
        // The bounds on y and x cut blocks off at the picture's edge, so count is the number of
        // pixels really held and not the full block area.
        for (unsigned y = by; y < height && y < by + sides.height; ++y) {
          for (unsigned x = bx; x < width && x < bx + sides.width; ++x) {
            sum += rows[y][x * B + k];
            ++count;
          }
        }
        // Adding half the divisor before dividing rounds half up in whole numbers: a sum of 62
        // over 4 pixels is (124 + 4) / 8 = 16.
        line.push_back(static_cast<std::uint8_t>((2 * sum + count) / (2 * count)));
      }
    }
    out.push_back(line);
  }
  return out;
}

TEST(BlockAverage, SidesAreTheWholePixelsADestinationPixelSpans) {
  struct Case {
    unsigned width, height, newWidth, newHeight;
    BlockSides expected;
  };
  const Case cases[] = {
      {6000, 4000, 256, 170, {23, 23}},  // 23.4 and 23.5
      {100, 100, 49, 49, {2, 2}},        // just below half
      {101, 7, 50, 3, {2, 2}},
      {1000, 10, 1, 1, {1000, 10}},  // one block for the whole picture
      {9, 9, 2, 4, {4, 2}},
  };
  for (const Case& c : cases) {
    // Each side is the quotient rounded down: 9 to 2 is 4.5 and gives 4, 9 to 4 is 2.25 and gives
    // 2.
    const BlockSides sides = BlockSidesFor(c.width, c.height, c.newWidth, c.newHeight);
    EXPECT_EQ(sides.width, c.expected.width) << c.width << " to " << c.newWidth;
    EXPECT_EQ(sides.height, c.expected.height) << c.height << " to " << c.newHeight;
    // What the bilinear step then shrinks is at most twice the destination.
    const unsigned averagedWidth = (c.width + sides.width - 1) / sides.width;
    // Rounded up, because a partial block still yields a pixel. The 9 to 2 case comes nearest the
    // limit: blocks of 4 leave 3 columns, against at most 4.
    EXPECT_LE(averagedWidth, 2 * c.newWidth);
    EXPECT_GE(averagedWidth, c.newWidth);
  }
}

TEST(BlockAverage, RoundsHalfUpAndAveragesEdgeBlocksOverThePixelsTheyHold) {
  // Bottom line first; 2 x 2 blocks leave a column at the right and a row at
  // the top: 62 / 4 = 15.5 gives 16, 101 / 2 = 50.5 gives 51, 255 / 2 gives 128.
  const Bitmap source =
      MakeBitmap(8, {{10, 20, 30, 40, 50}, {11, 21, 31, 41, 51}, {0, 255, 7, 8, 9}});
  const OwnedBitmap averaged = BlockAverage(source.get(), {2, 2}, 1);
  ASSERT_TRUE(averaged);
  // The middle block of the bottom line is 142 / 4 = 35.5, giving 36. The top right corner block
  // holds the single pixel 9 and keeps it.
  EXPECT_EQ(PixelRows(averaged.get()), (Rows{{16, 36, 51}, {128, 8, 9}}));
}

TEST(BlockAverage, AveragesEachChannelOnItsOwn) {
  const Bitmap source = MakeBitmap(24, {{0, 100, 255, 1, 101, 254, 9, 9, 9}});
  const OwnedBitmap averaged = BlockAverage(source.get(), {3, 1}, 1);
  ASSERT_TRUE(averaged);
  // The channel sums over three pixels are 10, 210 and 518, so the means are 3.33, 70 and 172.67.
  EXPECT_EQ(PixelRows(averaged.get()), (Rows{{3, 70, 173}}));
}

TEST(BlockAverage, KeepsTheGreyRampAndTheResolution) {
  Bitmap source = MakeBitmap(8, {{1, 2}, {3, 4}});
  RGBQUAD* palette = FreeImage_GetPalette(source.get());
  for (int i = 0; i < 256; ++i) {
    // A descending ramp is what makes the library report min-is-white, so the colour type checked
    // below shows whether the palette was carried over.
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  }
  // The two resolutions differ so that exchanging them would be noticed.
  FreeImage_SetDotsPerMeterX(source.get(), 3780);
  FreeImage_SetDotsPerMeterY(source.get(), 2835);
  const OwnedBitmap averaged = BlockAverage(source.get(), {2, 2}, 1);
  ASSERT_TRUE(averaged);
  EXPECT_EQ(FreeImage_GetColorType(averaged.get()), FIC_MINISWHITE);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(averaged.get()), 3780u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(averaged.get()), 2835u);
}

TEST(BlockAverage, GivesTheDefinitionsBytesOnAnyNumberOfThreads) {
  struct Case {
    unsigned bpp, width, height;
    BlockSides sides;
  };
  // Most sizes are not multiples of their block, which leaves partial blocks at the edges. The 640
  // x 11 and 5 x 5 pictures make a single row of blocks, so there are more threads than rows to
  // share out.
  const Case cases[] = {{8, 97, 61, {2, 2}},   {24, 97, 61, {3, 5}}, {8, 640, 11, {23, 23}},
                        {24, 33, 200, {7, 2}}, {8, 5, 5, {5, 5}},    {24, 1, 300, {1, 17}}};
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const Bitmap source = MakeRandomBitmap(c.bpp, c.width, c.height, seed++);
    const Rows expected = ReferenceAverage(source.get(), c.sides);
    for (unsigned threads : {1u, 2u, 3u, 7u, 64u}) {
      const OwnedBitmap averaged = BlockAverage(source.get(), c.sides, threads);
      ASSERT_TRUE(averaged);
      EXPECT_EQ(PixelRows(averaged.get()), expected)
          << c.bpp << "-bit " << c.width << " x " << c.height << " on " << threads;
    }
  }
}

TEST(BlockAverage, ThreadsTheSystemRefusesGiveTheSameBytes) {
  const Bitmap source = MakeRandomBitmap(24, 300, 200, 7);
  const Rows expected = ReferenceAverage(source.get(), {4, 3});
  for (ThreadStartFailure failure : {ThreadStartFailure::kRefused, ThreadStartFailure::kNoMemory}) {
    for (int allowed : {0, 1, 2}) {
      FailThreadStartsAfterForTesting(allowed, failure);
      const OwnedBitmap averaged = BlockAverage(source.get(), {4, 3}, 6);
      // Called before the assertion because a failing ASSERT_TRUE returns from the test at once,
      // which would leave the hook set for the tests that follow.
      FailThreadStartsAfterForTesting(-1);
      ASSERT_TRUE(averaged);
      EXPECT_EQ(PixelRows(averaged.get()), expected) << allowed;
    }
  }
}

// Rows read from elsewhere, a window of a few megabytes at a time: the same
// bytes, each row read once; a read that fails gives no picture.
TEST(BlockAverage, ReadsEachRowOnceFromASourceElsewhere) {
  // The 23 rows make about 6.9 MB, and blocks of 10 rows split them into 10, 10 and a last partial
  // 3.
  const Bitmap source = MakeRandomBitmap(24, 100000, 23, 3);  // 300 KB rows
  const std::uint64_t pitch = FreeImage_GetPitch(source.get());
  const BlockSides sides{1000, 10};
  std::vector<int> reads(23, 0);
  std::mutex mutex;
  const ReadRows read = [&](std::uint32_t firstRow, std::uint32_t count, std::uint8_t* into) {
    // The callback may run on several threads at once, and the lock protects the shared counters.
    std::lock_guard<std::mutex> lock(mutex);
    for (std::uint32_t y = firstRow; y < firstRow + count; ++y) {
      // The checked access throws for a row past the last one instead of counting outside the
      // vector.
      ++reads.at(y);
    }
    // Rows are handed over at the bitmap's own pitch, padding included, counted from the bottom
    // line.
    std::memcpy(into, FreeImage_GetBits(source.get()) + firstRow * pitch, count * pitch);
    return true;
  };
  const OwnedBitmap averaged = BlockAverageRows(DescriptionOf(source.get()), read, sides, 3);
  ASSERT_TRUE(averaged);
  EXPECT_EQ(PixelRows(averaged.get()), ReferenceAverage(source.get(), sides));
  // Exactly one read for each row shows that none is skipped or repeated where windows or threads
  // meet.
  EXPECT_EQ(reads, std::vector<int>(23, 1));
  int calls = 0;
  const ReadRows failing = [&](std::uint32_t, std::uint32_t, std::uint8_t*) {
    std::lock_guard<std::mutex> lock(mutex);
    // The first two reads succeed and the third fails, so the failure arrives with work under way.
    // This needs the picture to take at least three reads; with fewer, no read would fail.
    return ++calls < 3;
  };
  EXPECT_FALSE(BlockAverageRows(DescriptionOf(source.get()), failing, sides, 1));
}

TEST(BlockAverage, RefusesKindsItDoesNotAverage) {
  Bitmap grey16(FreeImage_AllocateT(FIT_UINT16, 4, 4, 16));
  Bitmap palette4(FreeImage_Allocate(4, 4, 4));
  EXPECT_FALSE(BlockAverage(grey16.get(), {2, 2}, 1));
  EXPECT_FALSE(BlockAverage(palette4.get(), {2, 2}, 1));
}

}  // namespace
