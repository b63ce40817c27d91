#pragma once

#include <FreeImage.h>

// Turns an 8-bit min-is-white picture (a descending grey ramp) into the
// min-is-black one that looks the same, level v becoming 255 - v under an
// ascending ramp, for formats that have no min-is-white grey. Any other
// picture is left as it is.
void ShowAsMinIsBlack(FIBITMAP* picture);
