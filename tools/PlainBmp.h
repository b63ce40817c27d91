#pragma once

// Where input is a BMP whose information header is one the image library
// does not read (52, 56, 108 or 124 bytes: the fields of the 40-byte
// header, then colour masks, a colour space or a colour profile), writes
// output, a new file: the same BMP with the 40-byte header (and its three
// colour masks where the pixels are stored as bit fields), the palette and
// pixels byte for byte as they were. Returns 0 when output was written, 1
// when input is no such BMP or cannot be read (nothing is written then), 2
// when output cannot be written.
int WritePlainBmp(const char* input, const char* output);
