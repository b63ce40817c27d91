#pragma once

#include <FreeImage.h>

// Loads the image at path, taking its format from the contents, or from the
// name's extension when the contents say nothing. On failure prints one line
// that names the path and returns no bitmap. The caller owns the result.
FIBITMAP* LoadAnyImage(const char* path, int flags);
