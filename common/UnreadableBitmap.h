#pragma once

#include <FreeImage.h>

// A bitmap of a size and kind whose pixels are address space alone, no page
// of which may be read or written: it stands for an image whose rows lie
// elsewhere, so that code that reads its pixels by mistake faults at once.
// Returns no bitmap when the address space cannot be had. Release it with
// ReleaseUnreadableBitmap.
FIBITMAP* AllocateUnreadableBitmap(unsigned width, unsigned height, unsigned bpp,
                                   FREE_IMAGE_TYPE type = FIT_BITMAP);
void ReleaseUnreadableBitmap(FIBITMAP* bitmap);
