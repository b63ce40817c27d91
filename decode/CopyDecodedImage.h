#pragma once

#include <FreeImage.h>

#include "DecodedImage.h"

// A bitmap of the tool's own with image's pixels, palette, transparency and
// resolution, for work that reads the whole picture: rows left in the
// decoder are copied out a window at a time, and the decoder gives each
// window's pages back once it is copied. No bitmap when the library cannot
// allocate one or the decoder's rows could not be read (which prints the
// image's line for that). The caller releases it with FreeImage_Unload.
FIBITMAP* CopyDecodedImage(const DecodedImage& image);
