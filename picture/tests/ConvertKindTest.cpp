#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ConvertKind.h"
#include "TestBitmaps.h"

namespace {

constexpr RGBQUAD kWhite{255, 255, 255, 0};

// A one-row bitmap of the library's type and bpp holding bytes.
Bitmap OneRow(FREE_IMAGE_TYPE type, unsigned bpp, unsigned width,
              const std::vector<std::uint8_t>& bytes) {
  Bitmap bitmap(FreeImage_AllocateT(type, static_cast<int>(width), 1, static_cast<int>(bpp)));
  std::memcpy(FreeImage_GetBits(bitmap.get()), bytes.data(), bytes.size());
  return bitmap;
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 2);
  std::memcpy(bytes.data(), words.begin(), bytes.size());
  return bytes;
}

void SetPalette(FIBITMAP* bitmap, const std::vector<RGBQUAD>& entries) {
  std::memcpy(FreeImage_GetPalette(bitmap), entries.data(), entries.size() * sizeof(RGBQUAD));
}

Rows Converted(FIBITMAP* bitmap, RGBQUAD background, unsigned expectedBpp) {
  const OwnedBitmap converted = ConvertKind(bitmap, background);
  EXPECT_TRUE(converted);
  if (!converted) {
    return {};
  }
  EXPECT_EQ(FreeImage_GetBPP(converted.get()), expectedBpp);
  EXPECT_EQ(ConvertedBpp(bitmap), expectedBpp);
  if (expectedBpp == 8) {
    EXPECT_EQ(FreeImage_GetColorType(converted.get()), FIC_MINISBLACK);
  }
  return PixelRows(converted.get());
}

TEST(ConvertKind, SixteenBitsAreRoundedToTheNearestLevel) {
  // v / 257: 128 is 0.498, 129 is 0.502, 65406 is 254.498, 65407 is 254.502.
  const Bitmap grey =
      OneRow(FIT_UINT16, 16, 9, Words({0, 128, 129, 385, 386, 32896, 65406, 65407, 65535}));
  EXPECT_EQ(Converted(grey.get(), kWhite, 8), (Rows{{0, 0, 1, 1, 2, 128, 254, 255, 255}}));
  // Red, green, blue words, written blue, green, red.
  const Bitmap rgb = OneRow(FIT_RGB16, 48, 2, Words({65535, 129, 0, 386, 65406, 65407}));
  EXPECT_EQ(Converted(rgb.get(), kWhite, 24), (Rows{{0, 1, 255, 255, 254, 2}}));
}

TEST(ConvertKind, AlphaIsCompositedOverTheBackground) {
  // Blue, green, red, alpha: c a + b (255 - a) over 255, rounded.
  const Bitmap rgba = OneRow(FIT_BITMAP, 32, 4,
                             {200, 200, 200, 128,  // (25600 + 32385) / 255 = 227.4
                              200, 0, 10, 0,       // the background alone
                              200, 0, 10, 255,     // the colour alone
                              0, 10, 0, 1});       // (10 + 20 * 254) / 255 = 19.96
  const RGBQUAD background{255, 20, 255, 0};
  EXPECT_EQ(Converted(rgba.get(), background, 24),
            (Rows{{227, 110, 227, 255, 20, 255, 200, 0, 10, 254, 20, 254}}));
  // Alpha 0 everywhere is a 32-bit BMP's unused byte: the colours are kept.
  const Bitmap unused = OneRow(FIT_BITMAP, 32, 2, {200, 100, 0, 0, 1, 2, 3, 0});
  EXPECT_EQ(Converted(unused.get(), background, 24), (Rows{{200, 100, 0, 1, 2, 3}}));
  // Red, green, blue, alpha words, composited at 16 bits over 257 b.
  const Bitmap rgba16 =
      OneRow(FIT_RGBA16, 64, 2, Words({0, 65535, 1000, 32768, 51400, 0, 0, 65535}));
  const RGBQUAD grey{200, 100, 255, 0};
  // At 32768 of 65535: 1000 over 200 gives 101.9, 65535 over 100 177.5
  // (178), 0 over 255 127.498 (127).
  EXPECT_EQ(Converted(rgba16.get(), grey, 24), (Rows{{102, 178, 127, 0, 0, 200}}));
}

TEST(ConvertKind, PaletteIndicesBecomeTheirColoursWithTheirTransparency) {
  // 4 bits: the first pixel in the high half of its byte.
  Bitmap four = OneRow(FIT_BITMAP, 4, 3, {0x12, 0x30});
  SetPalette(four.get(), {{0, 0, 0, 0}, {10, 20, 30, 0}, {40, 50, 60, 0}, {200, 100, 0, 0}});
  BYTE alpha[] = {255, 255, 255, 51};  // 20 % of the colour, 80 % of white
  FreeImage_SetTransparencyTable(four.get(), alpha, 4);
  EXPECT_EQ(Converted(four.get(), kWhite, 24), (Rows{{10, 20, 30, 40, 50, 60, 244, 224, 204}}));
  // 8 bits of colour, and an index past the transparency table's end.
  Bitmap eight = OneRow(FIT_BITMAP, 8, 2, {0, 7});
  std::vector<RGBQUAD> entries(256, RGBQUAD{1, 2, 3, 0});
  entries[0] = {0, 128, 255, 0};
  SetPalette(eight.get(), entries);
  BYTE none[] = {0};
  FreeImage_SetTransparencyTable(eight.get(), none, 1);
  EXPECT_EQ(Converted(eight.get(), RGBQUAD{9, 8, 7, 0}, 24), (Rows{{9, 8, 7, 1, 2, 3}}));
}

TEST(ConvertKind, GreyPalettesBecomeEightBitGreyOfTheLevelsShown) {
  // 1-bit min-is-white: index 0 is white; the first pixel in the high bit.
  Bitmap bilevel = OneRow(FIT_BITMAP, 1, 10, {0xA5, 0x80});
  SetPalette(bilevel.get(), {{255, 255, 255, 0}, {0, 0, 0, 0}});
  ASSERT_EQ(FreeImage_GetColorType(bilevel.get()), FIC_MINISWHITE);
  EXPECT_EQ(Converted(bilevel.get(), kWhite, 8), (Rows{{0, 255, 0, 255, 255, 0, 255, 0, 0, 255}}));
  // The library calls a 4-bit palette grey only where entry i is level i
  // (dark): that is kept as the levels shown, and a palette of the levels
  // 17 i, which the library calls a palette, becomes colour.
  Bitmap four = OneRow(FIT_BITMAP, 4, 2, {0x0F});
  std::vector<RGBQUAD> ramp(16);
  for (int i = 0; i < 16; ++i) {
    ramp[i].rgbRed = ramp[i].rgbGreen = ramp[i].rgbBlue = static_cast<BYTE>(i);
  }
  SetPalette(four.get(), ramp);
  ASSERT_EQ(FreeImage_GetColorType(four.get()), FIC_MINISBLACK);
  EXPECT_EQ(Converted(four.get(), kWhite, 8), (Rows{{0, 15}}));
  for (int i = 0; i < 16; ++i) {
    ramp[i].rgbRed = ramp[i].rgbGreen = ramp[i].rgbBlue = static_cast<BYTE>(i * 17);
  }
  SetPalette(four.get(), ramp);
  ASSERT_EQ(FreeImage_GetColorType(four.get()), FIC_PALETTE);
  EXPECT_EQ(Converted(four.get(), kWhite, 24), (Rows{{0, 0, 0, 255, 255, 255}}));
  // A grey picture with a transparent level is composited, into colour.
  Bitmap grey = MakeBitmap(8, {{0, 255}});
  ASSERT_TRUE(IsPlainGreyOrColour(grey.get()));
  BYTE transparent[1] = {0};
  FreeImage_SetTransparencyTable(grey.get(), transparent, 1);
  EXPECT_FALSE(IsPlainGreyOrColour(grey.get()));
  EXPECT_EQ(Converted(grey.get(), RGBQUAD{1, 2, 3, 0}, 24), (Rows{{1, 2, 3, 255, 255, 255}}));
}

TEST(ConvertKind, PlainGreyAndColourAreKeptAsTheyAre) {
  const Bitmap grey = MakeBitmap(8, {{1, 2, 3}});
  const Bitmap colour = MakeBitmap(24, {{1, 2, 3}});
  EXPECT_TRUE(IsPlainGreyOrColour(grey.get()));
  EXPECT_TRUE(IsPlainGreyOrColour(colour.get()));
  EXPECT_EQ(Converted(grey.get(), kWhite, 8), (Rows{{1, 2, 3}}));
  EXPECT_EQ(Converted(colour.get(), kWhite, 24), (Rows{{1, 2, 3}}));
  Bitmap palette = MakeBitmap(8, {{1, 2, 3}});
  FreeImage_GetPalette(palette.get())[2].rgbRed = 0;
  EXPECT_FALSE(IsPlainGreyOrColour(palette.get()));
}

TEST(ConvertKind, KeepsTheResolution) {
  Bitmap grey = OneRow(FIT_UINT16, 16, 1, Words({7}));
  FreeImage_SetDotsPerMeterX(grey.get(), 100);
  FreeImage_SetDotsPerMeterY(grey.get(), 200);
  const OwnedBitmap converted = ConvertKind(grey.get(), kWhite);
  ASSERT_TRUE(converted);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(converted.get()), 100u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(converted.get()), 200u);
}

}  // namespace
