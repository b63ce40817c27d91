#pragma once

#include <FreeImage.h>

#include "KernelTargets.h"

// Whether source is a kind ScaleBitmap resizes: an 8-bit or 24-bit
// standard bitmap.
bool CanScale(FIBITMAP* source);

// Returns a new newWidth x newHeight bitmap resampled bilinearly from source,
// an 8-bit or 24-bit standard bitmap. 8-bit results get a grey-ramp palette
// (descending for a min-is-white source); the resolution is carried over.
// Returns no bitmap for any other kind of source, for sizes above INT_MAX,
// or when the library cannot allocate the destination. The caller owns the
// result and releases it with FreeImage_Unload.
FIBITMAP* ScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight);

// The same on a chosen kernel target, which must be runnable here.
FIBITMAP* ScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight,
                      KernelTarget target);
