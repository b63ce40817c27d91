#pragma once

#include <FreeImage.h>

// A bitmap whose pixels are fresh pages of their own (huge pages where the
// system allows), which the system zeroes as they are first written: unlike
// FreeImage_Allocate, nothing clears them all on one thread first. Returns
// no bitmap when the memory cannot be had. Release it with
// ReleasePagedBitmap.
FIBITMAP* AllocatePagedBitmap(unsigned width, unsigned height, unsigned bpp);
void ReleasePagedBitmap(FIBITMAP* bitmap);
