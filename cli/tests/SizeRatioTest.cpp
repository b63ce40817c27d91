/*
 * Checks that the ratio computed for a wanted side or box really produces it. The tests take a
 * target, have RatioForSide or RatioToFit turn it into a ratio, and send that through ToolSize or
 * the same truncated product to see which pixels come out. Sides up to kLongestSideTried are swept
 * in loops, while hand-picked values reach the largest int. The last test covers the readers of
 * boxes and sides given as text.
 */
#include <climits>
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "DestinationSize.h"
#include "SizeRatio.h"

namespace {

constexpr unsigned kLongestSideTried = 4096;

// The sides the tool itself makes of width x height at ratio.
bool ToolSize(unsigned width, unsigned height, double ratio, unsigned* newWidth,
              unsigned* newHeight) {
  return ComputeDestinationSize(width, height, 24, ratio, "(ratio)", newWidth, newHeight);
}

// tavimo-many-helper writes a ratio with 17 digits, which the tool reads
// back as the same double.
TEST(RatioForSide, SurvivesBeingWrittenOutAndReadBack) {
  // Steps of 7 and 13 thin the sweep to 586 sides by 316 targets, about 185,000 pairs.
  for (unsigned side = 1; side <= kLongestSideTried; side += 7) {
    for (unsigned target = 1; target <= kLongestSideTried; target += 13) {
      const double ratio = RatioForSide(side, target);
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", ratio);
      double read = 0;
      ASSERT_TRUE(ReadRatio(text, &read));
      ASSERT_EQ(read, ratio) << text;
    }
  }
}

TEST(RatioForSide, GivesEveryTargetExactlyWithTheLeastRatio) {
  for (unsigned side = 1; side <= kLongestSideTried; ++side) {
    for (unsigned target = 1; target <= kLongestSideTried; ++target) {
      const double ratio = RatioForSide(side, target);
      unsigned width = 0, height = 0;
      ASSERT_TRUE(ToolSize(side, side, ratio, &width, &height)) << side << " to " << target;
      ASSERT_EQ(width, target) << side << " at " << ratio;
      // The next smaller double must already fall short, which proves the ratio the least one. For
      // side 2 and target 1 the ratio is 0.5, and the double below it gives a product under 1,
      // truncated to 0.
      ASSERT_LT(std::trunc(side * std::nextafter(ratio, 0.0)), target) << side << " to " << target;
    }
  }
}

TEST(RatioForSide, ReachesTheLongestSides) {
  for (unsigned side : {1u, 3u, 4096u, 65535u, 2147483647u}) {
    const double ratio = RatioForSide(side, 2147483647u);
    EXPECT_EQ(std::trunc(side * ratio), 2147483647.0) << side;
    EXPECT_EQ(std::trunc(side * RatioForSide(side, 1)), 1.0) << side;
  }
}

// Sources of every width up to the longest tried, each of a height that
// varies with it, into square boxes of every side: one side exact, the other
// within the box, unless the other would come to less than one pixel.
TEST(RatioToFit, FillsTheBoxOnOneSideAndStaysWithinItOnTheOther) {
  for (unsigned width = 1; width <= kLongestSideTried; ++width) {
    // Multiplying by the odd 7 modulo 4096 gives each height from 1 to 4096 exactly once: width 1
    // gets 13, width 4096 gets 6.
    const unsigned height = (width * 7u + 5u) % kLongestSideTried + 1;
    for (unsigned box = 1; box <= kLongestSideTried; ++box) {
      const unsigned longer = std::max(width, height), shorter = std::min(width, height);
      // A 1 x 13 source in a box of 12 needs a ratio of 12/13, which leaves its width under one
      // pixel.
      if (std::uint64_t{shorter} * box < longer) {
        continue;  // the shorter side would come to 0 pixels
      }
      unsigned newWidth = 0, newHeight = 0;
      ASSERT_TRUE(
          ToolSize(width, height, RatioToFit(width, height, box, box), &newWidth, &newHeight))
          << width << " x " << height << " into " << box;
      ASSERT_LE(newWidth, box) << width << " x " << height;
      ASSERT_LE(newHeight, box) << width << " x " << height;
      ASSERT_TRUE(newWidth == box || newHeight == box)
          << width << " x " << height << " into " << box << ": " << newWidth << " x " << newHeight;
    }
  }
}

TEST(RatioToFit, BoxesOfOtherShapes) {
  struct Case {
    unsigned width, height, boxWidth, boxHeight, newWidth, newHeight;
  };
  // 640 x 480 into 1920 x 1080 is bound by its height: 1080 / 480 = 2.25, and 640 * 2.25 = 1440. 1
  // x 4000 is bound by its width and keeps its size.
  for (const Case& c : {Case{4000, 3000, 256, 256, 256, 192}, Case{3000, 4000, 256, 256, 192, 256},
                        Case{1, 4000, 1, 4096, 1, 4000}, Case{1000, 10, 100, 1000, 100, 1},
                        Case{640, 480, 1920, 1080, 1440, 1080}}) {
    unsigned newWidth = 0, newHeight = 0;
    ASSERT_TRUE(ToolSize(c.width, c.height, RatioToFit(c.width, c.height, c.boxWidth, c.boxHeight),
                         &newWidth, &newHeight));
    EXPECT_EQ(newWidth, c.newWidth) << c.width << " x " << c.height;
    EXPECT_EQ(newHeight, c.newHeight) << c.width << " x " << c.height;
  }
}

TEST(ReadBox, TakesTwoSidesFromOneToTheLargestInt) {
  EXPECT_EQ(ReadBox("256x128")->width, 256u);
  EXPECT_EQ(ReadBox("256x128")->height, 128u);
  EXPECT_EQ(ReadBox("2147483647x1")->width, 2147483647u);
  // 2147483648 is one past the largest int, and the 20-digit side exceeds even 64 bits: it must be
  // refused, not wrapped.
  for (const char* bad : {"", "x", "256", "256x", "x256", "0x5", "5x0", "2147483648x1", "-1x5",
                          "5x5x5", "5 x5", "5X5", "+5x5", "99999999999999999999x1"}) {
    EXPECT_FALSE(ReadBox(bad)) << bad;
  }
  EXPECT_EQ(ReadSide("1"), 1u);
  for (const char* bad : {"", "0", "-3", "2147483648", "1.5", "12a"}) {
    EXPECT_FALSE(ReadSide(bad)) << bad;
  }
}

}  // namespace
