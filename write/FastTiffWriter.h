#pragma once

#include <cstdio>

#include <FreeImage.h>

// Whether WriteFastTiff gives exactly the file that the library's TIFF writer
// (flags 0) writes for image: a 24-bit bitmap, or an 8-bit one with an
// ascending or descending grey ramp, with no metadata, ICC profile,
// transparency or thumbnail, as every resized image is.
bool CanWriteFastTiff(FIBITMAP* image);

// Writes image to stream, the file called name in reports, as the library's
// TIFF writer would, byte for byte,
// LZW-encoding its strips on `threads` threads (1: on the caller's alone)
// with libtiff's own encoder, at most a few strips' worth of memory ahead of
// the output; starts the writeback of what is written as it goes. Returns 0,
// the errno of the first failed write (which stops the encoding at once,
// after at most one report of the library's), or -1 when libtiff failed
// otherwise. The stream stays open and unflushed.
int WriteFastTiff(FIBITMAP* image, std::FILE* stream, const char* name, unsigned threads);
