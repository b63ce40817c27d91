#pragma once

#include <FreeImage.h>

// The resampling algorithm written out plainly, one destination byte at a
// time: the definition that every fast path must match byte for byte.
FIBITMAP* ReferenceScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight);

// Its pixel loops alone, into an allocated destination of the source's depth.
void ReferenceFillPixels(FIBITMAP* source, FIBITMAP* destination);
