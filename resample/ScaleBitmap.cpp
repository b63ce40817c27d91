#include "ScaleBitmap.h"

#include <algorithm>
#include <climits>

#include "KernelChoice.h"
#include "UsableCpus.h"

namespace {

// A band needs this many destination bytes to be worth a thread: starting
// one takes some 50 microseconds on a 15-core AMD EPYC, where 2^19 bytes
// take a band about 90 (8-bit) to 130 (24-bit) microseconds; two bands
// begin to beat one at about 2^19 bytes in all.
constexpr std::uint64_t kMinBandBytes = 1 << 19;

// 8-bit results always show their values as grey levels, whatever the
// source palette was.
void FillGreyRamp(FIBITMAP* destination, bool descending) {
  RGBQUAD* palette = FreeImage_GetPalette(destination);
  for (int i = 0; i < 256; ++i) {
    const BYTE level = static_cast<BYTE>(descending ? 255 - i : i);
    palette[i].rgbBlue = level;
    palette[i].rgbGreen = level;
    palette[i].rgbRed = level;
  }
}

// Palette, pixels and resolution of an allocated destination.
void Fill(FIBITMAP* source, FIBITMAP* destination, KernelTarget target, unsigned bands) {
  if (FreeImage_GetBPP(source) == 8) {
    FillGreyRamp(destination, FreeImage_GetColorType(source) == FIC_MINISWHITE);
  }
  FillScaledPixels(target, source, destination, bands);
  FreeImage_SetDotsPerMeterX(destination, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(destination, FreeImage_GetDotsPerMeterY(source));
}

}  // namespace

bool CanScale(FIBITMAP* source) {
  const unsigned bpp = FreeImage_GetBPP(source);
  return FreeImage_GetImageType(source) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

unsigned BandsFor(std::uint64_t bytes, unsigned cpus) {
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(cpus, bytes / kMinBandBytes)));
}

bool ScaleBitmapInto(FIBITMAP* source, FIBITMAP* destination) {
  if (!source || !destination || !CanScale(source) ||
      FreeImage_GetImageType(destination) != FIT_BITMAP ||
      FreeImage_GetBPP(destination) != FreeImage_GetBPP(source)) {
    return false;
  }
  const std::uint64_t bytes =
      std::uint64_t{FreeImage_GetPitch(destination)} * FreeImage_GetHeight(destination);
  Fill(source, destination, ChosenKernelTarget(), BandsFor(bytes, UsableCpus()));
  return true;
}

FIBITMAP* ScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight, KernelTarget target,
                      unsigned bands) {
  // FreeImage_Allocate takes int sizes and quietly uses the absolute value of
  // a negative one, which would give a bitmap of another size than asked.
  if (!source || !CanScale(source) || newWidth > INT_MAX || newHeight > INT_MAX) {
    return nullptr;
  }
  const unsigned bpp = FreeImage_GetBPP(source);
  FIBITMAP* destination = FreeImage_Allocate(
      static_cast<int>(newWidth), static_cast<int>(newHeight), static_cast<int>(bpp), 0, 0, 0);
  if (destination) {
    Fill(source, destination, target, bands);
  }
  return destination;
}
