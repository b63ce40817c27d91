/*
 * Holds the resize to literal expected bytes and to its promises about palettes, resolution, row
 * padding and refused input. One table of fixed cases feeds both the kernels and the reference, so
 * the two are tied to the same numbers independently of each other. The parameterised tests pass
 * their target to ScaleBitmap explicitly, so they do not depend on the choice that the
 * KernelChoice test changes. The last two tests check which targets are offered and how one is
 * chosen by name.
 */
#include <algorithm>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KernelChoice.h"
#include "ReferenceScaleBitmap.h"
#include "ScaleBitmap.h"
#include "TestBitmaps.h"

namespace {

// Every test runs on each kernel target that this CPU can execute, so a
// fault in one SIMD path shows even where the CPU would pick another.
class ScaleBitmapTest : public testing::TestWithParam<KernelTarget> {
 protected:
  // A refused resize comes back as an empty Bitmap that tests false, so callers assert on the
  // result before reading its pixels.
  Bitmap Scale(FIBITMAP* source, unsigned width, unsigned height) {
    return Bitmap(ScaleBitmap(source, width, height, GetParam()));
  }
};

// Sizes are in pixels but rows are in bytes: a 24-bit row holds three bytes per pixel, so newWidth
// 2 goes with six expected bytes.
struct FixedCase {
  const char* name;
  unsigned bpp;
  Rows source;
  unsigned newWidth;
  unsigned newHeight;
  Rows expected;
};

// Destination index i samples the source at i * old / new, blends the two neighbours by the
// fraction and truncates. In SinglePixelColumn, row 1 of 3 lies at 2/3: 100 * 1/3 + 10 * 2/3 = 40,
// and 150 * 1/3 + 20 * 2/3 = 63.33 gives 63. NarrowWithoutAveraging samples at 0 and 2, so 100 and
// 50 leave no trace.
const std::vector<FixedCase>& FixedCases() {
  static const std::vector<FixedCase> cases = {
      {"WidenTwoByOne", 8, {{10, 20}}, 4, 2, {{10, 15, 20, 20}, {10, 15, 20, 20}}},
      // One pixel wide: the right neighbour is the pixel itself.
      {"SinglePixelColumn",
       24,
       {{100, 150, 200}, {10, 20, 30}},
       2,
       3,
       {{100, 150, 200, 100, 150, 200}, {40, 63, 86, 40, 63, 86}, {10, 20, 30, 10, 20, 30}}},
      {"NarrowWithoutAveraging", 8, {{0, 100, 200, 50}}, 2, 1, {{0, 200}}},
      // 3 * (1/7) and 1 - that fall 2^-54 short of 1 together: truncation
      // gives one level less in column 3 (row 3 when widened upwards).
      {"TruncatedUniformRow", 8, {{29}}, 7, 1, {{29, 29, 29, 28, 29, 29, 29}}},
      {"TruncatedUniformColumn", 8, {{29}}, 1, 7, {{29}, {29}, {29}, {28}, {29}, {29}, {29}}},
      {"TruncatedUniformRowRgb", 24, {{29, 29, 29}}, 7, 1, {{29, 29, 29, 29, 29, 29, 29,
                                                             29, 29, 28, 28, 28, 29, 29,
                                                             29, 29, 29, 29, 29, 29, 29}}},
      {"TruncatedUniformColumnRgb",
       24,
       {{29, 29, 29}},
       1,
       7,
       {{29, 29, 29},
        {29, 29, 29},
        {29, 29, 29},
        {28, 28, 28},
        {29, 29, 29},
        {29, 29, 29},
        {29, 29, 29}}},
      // A fused multiply-add anywhere in the arithmetic gives 160 at row 2,
      // column 0 (and other changes), so this catches a build that fuses.
      {"UnfusedArithmetic",
       8,
       {{32, 30}, {224, 115}},
       7,
       6,
       {{32, 31, 30, 30, 30, 30, 30},
        {96, 85, 74, 63, 58, 58, 58},
        {159, 139, 118, 97, 86, 86, 86},
        {224, 192, 161, 130, 115, 115, 115},
        {224, 192, 161, 130, 115, 115, 115},
        {224, 192, 161, 130, 115, 115, 115}}},
      {"CopyAtSameSize",
       24,
       {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 250, 251, 252}},
       2,
       2,
       {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 250, 251, 252}}},
  };
  return cases;
}

TEST_P(ScaleBitmapTest, GivesTheFixedBytes) {
  for (const FixedCase& c : FixedCases()) {
    SCOPED_TRACE(c.name);
    Bitmap source = MakeBitmap(c.bpp, c.source);
    Bitmap result = Scale(source.get(), c.newWidth, c.newHeight);
    ASSERT_TRUE(result);
    // Checked apart from the bytes, which alone do not tell one 24-bit pixel from three 8-bit
    // ones.
    EXPECT_EQ(FreeImage_GetBPP(result.get()), c.bpp);
    EXPECT_EQ(PixelRows(result.get()), c.expected);
  }
}

TEST_P(ScaleBitmapTest, GivesGreyRampPalettes) {
  Bitmap minIsWhite = MakeBitmap(8, {{0, 255}});
  RGBQUAD* palette = FreeImage_GetPalette(minIsWhite.get());
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  }
  // FreeImage derives the colour type from the palette entries, so this confirms that the ramp
  // above really counts as min-is-white before the result is judged by it.
  ASSERT_EQ(FreeImage_GetColorType(minIsWhite.get()), FIC_MINISWHITE);

  Bitmap coloured = MakeBitmap(8, {{0, 255}});
  palette = FreeImage_GetPalette(coloured.get());
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = static_cast<BYTE>(i);
    palette[i].rgbGreen = 0;
    palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  }
  ASSERT_EQ(FreeImage_GetColorType(coloured.get()), FIC_PALETTE);

  for (auto [source, descending] : {std::pair{minIsWhite.get(), true}, {coloured.get(), false}}) {
    // Two pixels widened to three are sampled at 0, 2/3 and 4/3: 0, then 255 * 2/3 = 170, then the
    // last pixel blended with itself, 255.
    Bitmap result = Scale(source, 3, 1);
    const RGBQUAD* ramp = FreeImage_GetPalette(result.get());
    for (int i = 0; i < 256; ++i) {
      // A min-is-white source must keep a descending ramp, or its picture would turn negative. The
      // coloured palette gives way to a plain ascending one.
      const int level = descending ? 255 - i : i;
      EXPECT_EQ(ramp[i].rgbRed, level);
      EXPECT_EQ(ramp[i].rgbGreen, level);
      EXPECT_EQ(ramp[i].rgbBlue, level);
    }
    // Values are interpolated as stored, whatever the palette.
    EXPECT_EQ(PixelRows(result.get()), (Rows{{0, 170, 255}}));
  }
}

// The two resolutions differ so that a swap shows, and both dimensions change so that scaling
// either value would show too.
TEST_P(ScaleBitmapTest, CarriesTheResolutionOverUnscaled) {
  Bitmap source = MakeRandomBitmap(24, 4, 4, 3);
  FreeImage_SetDotsPerMeterX(source.get(), 3780);
  FreeImage_SetDotsPerMeterY(source.get(), 1234);
  Bitmap result = Scale(source.get(), 9, 2);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), 3780u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), 1234u);
}

TEST_P(ScaleBitmapTest, LeavesTheRowAlignmentFillUnwritten) {
  // Widths whose rows do not fill their pitch; 37, 541 and 50001 also leave
  // SIMD remainders; 50001 makes a plan too large for the budget, so the
  // columns go in strips.
  for (unsigned bpp : {8u, 24u}) {
    for (unsigned width : {5u, 37u, 541u, 50001u}) {
      SCOPED_TRACE(std::to_string(bpp) + "-bit, width " + std::to_string(width));
      Bitmap source = MakeBitmap(bpp, Rows(3, std::vector<std::uint8_t>(7 * bpp / 8, 255)));
      Bitmap result = Scale(source.get(), width, 4);
      // At width 5 an 8-bit row uses 5 bytes of a pitch of 8, and a 24-bit row 15 of 16, so as
      // little as one byte of fill may be there to check.
      const unsigned rowBytes = width * bpp / 8;
      const unsigned pitch = FreeImage_GetPitch(result.get());
      ASSERT_LT(rowBytes, pitch);
      for (unsigned y = 0; y < 4; ++y) {
        const BYTE* line = FreeImage_GetScanLine(result.get(), static_cast<int>(y));
        for (unsigned x = 0; x < pitch; ++x) {
          // Truncation may take a uniform 255 down to 254, never to 0.
          if (x < rowBytes) {
            ASSERT_GE(line[x], 254) << "row " << y << ", byte " << x;
          } else {
            // The source holds only 255, so a SIMD store running past the row's end would leave a
            // nonzero byte here.
            ASSERT_EQ(line[x], 0) << "row " << y << ", byte " << x;
          }
        }
      }
    }
  }
}

TEST_P(ScaleBitmapTest, RefusesWhatItCannotScale) {
  Bitmap rgba(FreeImage_Allocate(4, 4, 32));
  EXPECT_FALSE(Scale(rgba.get(), 2, 2));
  Bitmap grey16(FreeImage_AllocateT(FIT_UINT16, 4, 4, 16));
  EXPECT_FALSE(Scale(grey16.get(), 2, 2));
  // Sizes that FreeImage_Allocate would take as negative.
  Bitmap source = MakeRandomBitmap(8, 4, 4, 4);
  EXPECT_FALSE(Scale(source.get(), 0x80000000u, 2));
  // As a signed 32-bit int this is -640, and the width above is the lowest int.
  EXPECT_FALSE(Scale(source.get(), 2, 0xFFFFFD80u));
}

// GoogleTest appends this to each test's name, so target names must be unique and made of letters,
// digits and underscores.
std::string TargetName(const testing::TestParamInfo<KernelTarget>& info) {
  return KernelTargetName(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryRunnableTarget, ScaleBitmapTest,
                         testing::ValuesIn(RunnableKernelTargets()), TargetName);

// The random tests take their expected pixels from the reference, so it has to meet the literal
// bytes itself. It takes no kernel target and needs no parameter.
TEST(ReferenceScaleBitmap, GivesTheFixedBytes) {
  for (const FixedCase& c : FixedCases()) {
    SCOPED_TRACE(c.name);
    Bitmap source = MakeBitmap(c.bpp, c.source);
    Bitmap result(ReferenceScaleBitmap(source.get(), c.newWidth, c.newHeight));
    EXPECT_EQ(PixelRows(result.get()), c.expected);
  }
}

TEST(KernelTargets, IncludeEveryTargetThisMachineRuns) {
  const std::vector<KernelTarget> targets = RunnableKernelTargets();
  ASSERT_FALSE(targets.empty());
  // The list runs from Baseline to the fastest target; the next check relies on that order as
  // well.
  EXPECT_EQ(targets.front(), KernelTarget::Baseline);
  EXPECT_EQ(FastestKernelTarget(), targets.back());
  for (KernelTarget target : AllKernelTargets()) {
    const bool runnable = std::find(targets.begin(), targets.end(), target) != targets.end();
    EXPECT_EQ(runnable, IsKernelTargetBuilt(target) && CpuHasKernelTargetFeatures(target))
        << KernelTargetName(target);
    // A kernel left out of the build would otherwise just drop out of the runnable list, and the
    // parameterised tests would pass without it.
    if (CpuHasKernelTargetFeatures(target)) {
      EXPECT_TRUE(IsKernelTargetBuilt(target))
          << "this CPU runs " << KernelTargetName(target) << " but its kernel was not built";
    }
  }
}

TEST(KernelChoice, ChoosesByNameAndKeepsTheChoiceOnARefusal) {
  for (KernelTarget target : RunnableKernelTargets()) {
    EXPECT_EQ(ChooseKernelTarget(KernelTargetName(target)), "");
    EXPECT_EQ(ChosenKernelTarget(), target);
    EXPECT_NE(ChooseKernelTarget("foo"), "");
    EXPECT_EQ(ChosenKernelTarget(), target);
  }
  EXPECT_EQ(ChooseKernelTarget(""), "");
  EXPECT_EQ(ChosenKernelTarget(), FastestKernelTarget());
  // Moves the choice back to the baseline first, so that on a CPU with a faster target the null
  // call has something to undo. The test also ends on the fastest target, leaving no slower choice
  // behind.
  EXPECT_EQ(ChooseKernelTarget("baseline"), "");
  EXPECT_EQ(ChooseKernelTarget(nullptr), "");
  EXPECT_EQ(ChosenKernelTarget(), FastestKernelTarget());
}

}  // namespace
