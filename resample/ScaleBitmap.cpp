#include "ScaleBitmap.h"

#include <climits>

namespace {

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

}  // namespace

bool CanScale(FIBITMAP* source) {
  const unsigned bpp = FreeImage_GetBPP(source);
  return FreeImage_GetImageType(source) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

FIBITMAP* ScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight) {
  return ScaleBitmap(source, newWidth, newHeight, FastestKernelTarget());
}

FIBITMAP* ScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight,
                      KernelTarget target) {
  // FreeImage_Allocate takes int sizes and quietly uses the absolute value of
  // a negative one, which would give a bitmap of another size than asked.
  if (!source || !CanScale(source) || newWidth > INT_MAX || newHeight > INT_MAX) {
    return nullptr;
  }
  const unsigned bpp = FreeImage_GetBPP(source);
  FIBITMAP* destination = FreeImage_Allocate(static_cast<int>(newWidth),
                                             static_cast<int>(newHeight),
                                             static_cast<int>(bpp), 0, 0, 0);
  if (!destination) {
    return nullptr;
  }
  if (bpp == 8) {
    FillGreyRamp(destination, FreeImage_GetColorType(source) == FIC_MINISWHITE);
  }
  FillScaledPixels(target, source, destination);
  FreeImage_SetDotsPerMeterX(destination, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(destination, FreeImage_GetDotsPerMeterY(source));
  return destination;
}
