#pragma once

#include <FreeImage.h>

#include "OwnedBitmap.h"

// The upright picture of one stored with an Exif or TIFF Orientation of 2
// to 8, an 8-bit or 24-bit bitmap. The value names where the stored first
// row and first column lie as the picture is shown; in the shown picture's
// coordinates (x from the left, y from the top, the stored one w x h), the
// upright pixel (x, y) is the stored pixel
//   2: (w-1-x, y)        3: (w-1-x, h-1-y)    4: (x, h-1-y)
//   5: (y, x)            6: (y, h-1-x)        7: (w-1-y, h-1-x)
//   8: (w-1-y, x)
// and from 5 on the upright picture is h x w, with the horizontal and
// vertical resolutions exchanged. The palette is kept. No bitmap for 1 and
// other values, which need no turn, or when the library cannot allocate it.
OwnedBitmap TurnUpright(FIBITMAP* picture, unsigned orientation);

// Whether an orientation exchanges the sides.
bool TurnsSides(unsigned orientation);
