#pragma once

#include <FreeImage.h>

// A bitmap of a size and kind whose pixels are one page of address space
// that may not be read or written: it describes an image whose rows lie
// elsewhere (size, kind, palette, resolution), so that code that reads its
// first pixels by mistake faults at once. Returns no bitmap when even that
// cannot be had. Release it with
// ReleaseUnreadableBitmap.
FIBITMAP* AllocateUnreadableBitmap(unsigned width, unsigned height, unsigned bpp,
                                   FREE_IMAGE_TYPE type = FIT_BITMAP);
void ReleaseUnreadableBitmap(FIBITMAP* bitmap);
