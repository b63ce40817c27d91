// The decoder's result as the tool takes it: every field is checked against
// the others and against the shared region before the rows are used.

#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "DecodeBudget.h"
#include "DecodedImage.h"
#include "TestBitmaps.h"

namespace {

// Builds a header whose fields agree with each other, so that a test can then spoil just one of
// them. Fields not set here are zero.
DecodedImageHeader Header(std::uint32_t width, std::uint32_t height, std::uint32_t bpp) {
  DecodedImageHeader header{};
  header.outcome = kDecoded;
  header.width = width;
  header.height = height;
  header.bpp = bpp;
  header.pitch = static_cast<std::uint32_t>(RowBytes(width, bpp));
  return header;
}

// A region of regionBytes of rows holding header.
SharedRegion RegionWith(const DecodedImageHeader& header, std::uint64_t regionBytes) {
  const SharedRegion region = MapSharedRegion(regionBytes);
  // The header sits at the very start of the region, where TakeDecodedImage expects it.
  std::memcpy(region.base, &header, sizeof header);
  return region;
}

TEST(TakeDecodedImage, RefusesFieldsThatDisagree) {
  DecodedImageHeader wrongPitch = Header(5, 3, 8);
  // Five pixels of 8 bits need at least 5 bytes, so 4 cannot be right.
  wrongPitch.pitch = 4;
  // 178956971 * 24 is 2^32 + 8. In 32 bits that wraps to 8 bits, a single byte padded to 4, so a
  // pitch of 4 would seem to agree.
  DecodedImageHeader wrappedPitch = Header(178956971, 1, 24);  // 2^32 bits and more
  wrappedPitch.pitch = 4;
  DecodedImageHeader notDecoded = Header(5, 3, 8);
  notDecoded.outcome = kLoadFailed;
  struct Case {
    const char* what;
    DecodedImageHeader header;
    std::uint64_t regionBytes;
  };
  // Apart from the field under test the headers are consistent. 100 rows of 300 bytes miss fitting
  // by one byte, and the width beyond int gets a region of 2^32 bytes, so that lack of room is not
  // what refuses it.
  for (const Case& c : {
           Case{"32 bits a pixel", Header(5, 3, 32), 4096},
           Case{"no width", Header(0, 3, 8), 4096},
           Case{"no height", Header(5, 0, 8), 4096},
           Case{"a pitch that is not the width's", wrongPitch, 4096},
           Case{"a wrapped pitch", wrappedPitch, 4096},
           Case{"more rows than the region holds", Header(100, 100, 24), 100 * 300 - 1},
           Case{"a width beyond int", Header(INT_MAX + 1u, 1, 8), std::uint64_t{1} << 32},
           Case{"another outcome", notDecoded, 4096},
       }) {
    DecodedImageHeader taken{};
    EXPECT_EQ(TakeDecodedImage(RegionWith(c.header, c.regionBytes), {nullptr, 0}, &taken), nullptr)
        << c.what;
    // The header is handed back even when no image is, so a caller can still learn the outcome.
    EXPECT_EQ(taken.outcome, c.header.outcome) << c.what;
  }
}

TEST(TakeDecodedImage, GivesTheRowsPaletteAndResolutionWritten) {
  for (unsigned bpp : {8u, 24u}) {
    Bitmap source = MakeRandomBitmap(bpp, 13, 7, bpp);
    // Two different values, so that swapping the axes would fail.
    FreeImage_SetDotsPerMeterX(source.get(), 3780);
    FreeImage_SetDotsPerMeterY(source.get(), 19);
    const SharedRegion region = MapSharedRegion(1 << 20);
    ASSERT_TRUE(WriteDecodedImage(region, source.get()));
    DecodedImageHeader header{};
    FIBITMAP* image = TakeDecodedImage(region, {nullptr, 0}, &header);
    ASSERT_NE(image, nullptr);
    // Rebuilt from the same arguments, which give the same picture, because source can no longer
    // be compared.
    Bitmap expected = MakeRandomBitmap(bpp, 13, 7, bpp);  // the copy gave its pages back
    EXPECT_EQ(PixelRows(image), PixelRows(expected.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(image), 3780u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(image), 19u);
    EXPECT_EQ(FreeImage_GetImageType(image), FIT_BITMAP);
    // Only the 8-bit picture has a palette; at 24 bits there is none to compare.
    if (bpp == 8) {
      EXPECT_EQ(std::memcmp(FreeImage_GetPalette(image), FreeImage_GetPalette(expected.get()),
                            256 * sizeof(RGBQUAD)),
                0);
    }
    ReleaseDecodedImage(image);
  }
}

TEST(DecodeBudget, AllowsWhatRealImagesNeed) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;
  // The third argument caps the result, as the 100 MiB case shows; kPlenty is large enough to stay
  // out of the way. Tiny files still get ample room: 85 bytes of PGM are allowed 256 MiB.
  EXPECT_EQ(DecodeBudget(FIF_PGM, 85, kPlenty), 256 * kMiB);
  EXPECT_EQ(DecodeBudget(FIF_PNG, 1 * kMiB, kPlenty), 16384 * kMiB);
  EXPECT_EQ(DecodeBudget(FIF_PNG, 1 * kMiB, 100 * kMiB), 100 * kMiB);
  EXPECT_GT(DecodeBudget(FIF_WEBP, 10304, kPlenty), std::uint64_t{16383} * 16383 * 3);
  EXPECT_GT(DecodeBudget(FIF_J2K, 1389, kPlenty), std::uint64_t{20000} * 20000 * 3);
  EXPECT_EQ(LargestDecodeBudget(85, kPlenty), DecodeBudget(FIF_J2K, 85, kPlenty));
  // 10^10 bytes do not fit in 32 bits. The next product, near 2^68 bytes, does not fit in 64
  // either, and must stick at the maximum instead of wrapping to a small size.
  EXPECT_EQ(DeclaredBitmapBytes(100000, 100000, 8), 10000000000u);
  EXPECT_EQ(DeclaredBitmapBytes(UINT32_MAX, UINT32_MAX, 128), UINT64_MAX);
}

}  // namespace
