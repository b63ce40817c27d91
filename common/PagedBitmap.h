#pragma once

#include <FreeImage.h>

// Whether a paged bitmap's pixels may be touched.
enum class PixelAccess {
  kReadWrite,
  // Address space alone, no page of which may be read or written: the kind,
  // size and palette of an image whose rows lie elsewhere, so that code that
  // reads its pixels by mistake faults at once.
  kNone,
};

// A bitmap whose pixels are fresh pages of their own (huge pages where the
// system allows), which the system zeroes as they are first written: unlike
// FreeImage_Allocate, nothing clears them all on one thread first. Returns
// no bitmap when the memory cannot be had. Release it with
// ReleasePagedBitmap.
FIBITMAP* AllocatePagedBitmap(unsigned width, unsigned height, unsigned bpp,
                              PixelAccess access = PixelAccess::kReadWrite);
void ReleasePagedBitmap(FIBITMAP* bitmap);
