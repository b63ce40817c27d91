#pragma once

#include <FreeImage.h>

#include "DecodedImage.h"

// A bitmap of the tool's own with image's pixels, palette, transparency and
// resolution, for work that reads the whole picture: its rows are copied a
// slice at a time, and each slice is given back once it is copied. No bitmap when the library cannot
// allocate one or the decoder's rows could not be read (which prints the
// image's line for that). The caller releases it with FreeImage_Unload.
FIBITMAP* CopyDecodedImage(const DecodedImage& image);
