#pragma once

#include <string>

#include <FreeImage.h>

// A test picture of width x height pixels, 8-bit grey (with a grey palette)
// or 24-bit colour: "flat", "gradient", "noise", or anything else for
// "photo", a smooth scene with a little sensor noise. The same arguments
// always draw the same picture. The caller unloads it; null if the library
// cannot allocate it.
FIBITMAP* DrawTestPicture(const std::string& kind, unsigned width, unsigned height, unsigned bpp);
