/*
 * Checks how a typed ratio is parsed and turned into whole pixel sizes. Accepted sizes must come
 * back silently, while a refusal returns false and prints a line quoting the ratio text passed in.
 */
#include <string>

#include <gtest/gtest.h>

#include "DestinationSize.h"

namespace {

TEST(ReadRatio, ReadsTheLongestNumericPrefix) {
  struct Case {
    const char* text;
    double ratio;
  };
  for (const Case& c : {Case{"2", 2.0}, Case{"  0.5", 0.5}, Case{"2.5x", 2.5}, Case{"1e-1", 0.1},
                        Case{"+3", 3.0}}) {
    double ratio = 0;
    EXPECT_TRUE(ReadRatio(c.text, &ratio)) << c.text;
    // Exact equality: "1e-1" must parse to the very double that the literal 0.1 gives.
    EXPECT_EQ(ratio, c.ratio) << c.text;
  }
}

TEST(ComputeDestinationSize, TruncatesEachProductAndRefusesWhatCannotBeHeld) {
  struct Case {
    unsigned width, height, bpp;
    double ratio;
    bool accepted;
    unsigned newWidth, newHeight;
  };
  // The pairs straddle a row of 2^32 bits: 536870911 pixels x 8 is 4294967288 and fits, one pixel
  // more does not; 178956970 x 24 is 4294967280, one more gives 4294967304. In the last case 3 x
  // 0.3 truncates to 0.
  for (const Case& c : {
           Case{5, 3, 8, 0.5, true, 2, 1},
           Case{1, 1, 8, 2147483647.9, false, 0, 0},  // a row of 2^34 bits
           Case{1, 1, 8, 536870911.9, true, 536870911, 536870911},
           Case{1, 1, 8, 536870912.0, false, 0, 0},
           Case{1, 1, 24, 178956970.9, true, 178956970, 178956970},
           Case{1, 1, 24, 178956971.0, false, 0, 0},
           Case{300000000, 1, 8, 1.8, false, 0, 0},  // whose pitch the library would wrap
           Case{1, 1, 8, 2147483648.0, false, 0, 0},
           Case{4294967295u, 1, 8, 1.0, false, 0, 0},
           Case{3, 3, 8, 0.3, false, 0, 0},
       }) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << " at " << c.bpp << " bits, ratio " << c.ratio);
    testing::internal::CaptureStdout();
    unsigned width = 0;
    unsigned height = 0;
    EXPECT_EQ(ComputeDestinationSize(c.width, c.height, c.bpp, c.ratio, "r", &width, &height),
              c.accepted);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.accepted) {
      EXPECT_EQ(width, c.newWidth);
      EXPECT_EQ(height, c.newHeight);
      EXPECT_EQ(printed, "");
    } else {
      // rfind from position 0 matches only at the very start.
      EXPECT_EQ(printed.rfind("Ratio r turns ", 0), 0u) << printed;
    }
  }
}

TEST(ComputeDestinationSize, ShowsTheRatioAsTyped) {
  testing::internal::CaptureStdout();
  unsigned width = 0;
  unsigned height = 0;
  // One capture spans both calls, so their lines are compared in call order.
  EXPECT_FALSE(ComputeDestinationSize(640, 480, 8, 5e-324, "5e-324", &width, &height));
  // 160 x 13421772.8 is 2147483648, one past the limit; the height fits, yet one bad side is
  // enough.
  EXPECT_FALSE(ComputeDestinationSize(160, 1, 24, 13421772.8, "13421772.8", &width, &height));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Ratio 5e-324 turns 640 x 480 pixels into 0 x 0: each side must be from 1 to "
            "2147483647 pixels.\n"
            "Ratio 13421772.8 turns 160 x 1 pixels into 2147483648 x 13421772: each side must be "
            "from 1 to 2147483647 pixels.\n");
}

}  // namespace
