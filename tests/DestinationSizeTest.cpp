/*
 * Checks how a ratio is read from text and how it turns a picture's size into a new one, above all
 * at the limits where a size is refused.
 */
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
    EXPECT_EQ(ratio, c.ratio) << c.text;
  }
}

TEST(ComputeDestinationSize, TruncatesEachProduct) {
  testing::internal::CaptureStdout();
  unsigned width = 0;
  unsigned height = 0;
  // 2.5 becomes 2 and 1.5 becomes 1.
  EXPECT_TRUE(ComputeDestinationSize(5, 3, 0.5, &width, &height));
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(height, 1u);
  // The limit applies after truncation: 2147483647.9 still fits, 2147483648 does not.
  EXPECT_TRUE(ComputeDestinationSize(1, 1, 2147483647.9, &width, &height));
  EXPECT_EQ(width, 2147483647u);
  EXPECT_FALSE(ComputeDestinationSize(1, 1, 2147483648.0, &width, &height));
  EXPECT_FALSE(ComputeDestinationSize(4294967295u, 1, 1.0, &width, &height));
  // 3 * 0.3 truncates to 0, and an empty side is refused.
  EXPECT_FALSE(ComputeDestinationSize(3, 3, 0.3, &width, &height));
  testing::internal::GetCapturedStdout();
}

}  // namespace
