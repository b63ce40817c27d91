/*
 * Resamples bilinearly in double arithmetic, blending the four source pixels around each
 * destination position separately for each byte of a pixel. One function allocates the destination
 * and gives it its palette and resolution; the other fills in the pixels and can be called alone
 * on a destination that already exists.
 */
#include "ReferenceScaleBitmap.h"

#include <cstddef>

FIBITMAP* ReferenceScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight) {
  const unsigned bpp = FreeImage_GetBPP(source);

  FIBITMAP* destination = FreeImage_Allocate(
      static_cast<int>(newWidth), static_cast<int>(newHeight), static_cast<int>(bpp), 0, 0, 0);
  if (!destination) {
    return nullptr;
  }
  // The pixel loops blend palette indexes as if they were grey levels, so the ramp must run the
  // same way as the source's: for a min-is-white source index 0 becomes 255.
  if (bpp == 8) {
    const bool descending = FreeImage_GetColorType(source) == FIC_MINISWHITE;
    RGBQUAD* palette = FreeImage_GetPalette(destination);
    for (int i = 0; i < 256; ++i) {
      const BYTE level = static_cast<BYTE>(descending ? 255 - i : i);
      palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = level;
    }
  }
  ReferenceFillPixels(source, destination);
  FreeImage_SetDotsPerMeterX(destination, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(destination, FreeImage_GetDotsPerMeterY(source));
  return destination;
}

void ReferenceFillPixels(FIBITMAP* source, FIBITMAP* destination) {
  const unsigned W = FreeImage_GetWidth(source);
  const unsigned H = FreeImage_GetHeight(source);
  const std::size_t Ps = FreeImage_GetPitch(source);
  const unsigned B = FreeImage_GetBPP(source) / 8;
  const unsigned newWidth = FreeImage_GetWidth(destination);
  const unsigned newHeight = FreeImage_GetHeight(destination);
  const std::size_t Pd = FreeImage_GetPitch(destination);
  const BYTE* s = FreeImage_GetBits(source);
  BYTE* d = FreeImage_GetBits(destination);

  // Source pixels per destination pixel: from 4 wide to 8, sx is 0.5, and j = 3 gives x = 1.5,
  // halfway between columns 1 and 2.
  const double sx = static_cast<double>(W) / static_cast<double>(newWidth);
  const double sy = static_cast<double>(H) / static_cast<double>(newHeight);
  for (unsigned i = 0; i < newHeight; ++i) {
    const double y = static_cast<double>(i) * sy;
    const unsigned y0 = static_cast<unsigned>(y);
    // The last row is its own neighbour; otherwise y1 would lie past the buffer. The same holds
    // for the last column below.
    const unsigned y1 = (y0 == H - 1) ? y0 : y0 + 1;
    const double fy = y - static_cast<double>(y0);
    const double gy = 1.0 - fy;
    for (unsigned j = 0; j < newWidth; ++j) {
      const double x = static_cast<double>(j) * sx;
      const unsigned x0 = static_cast<unsigned>(x);
      const unsigned x1 = (x0 == W - 1) ? x0 : x0 + 1;
      const double fx = x - static_cast<double>(x0);
      const double gx = 1.0 - fx;
      for (unsigned k = 0; k < B; ++k) {
        const double A = s[y0 * Ps + x0 * B + k];
        const double Bn = s[y0 * Ps + x1 * B + k];
        const double C = s[y1 * Ps + x0 * B + k];
        const double D = s[y1 * Ps + x1 * B + k];
        // Keep this grouping: floating-point results depend on the order of operations, and a
        // last-bit difference can change the truncated byte.
        const double u = (C * gx + D * fx) * fy;
        const double w = (Bn * fx + A * gx) * gy;
        const double v = u + w;
        // Truncated, not rounded: 100 and 101 blended half and half give 100.5, stored as 100.
        d[i * Pd + j * B + k] = static_cast<BYTE>(static_cast<unsigned>(v));
      }
    }
  }
}
