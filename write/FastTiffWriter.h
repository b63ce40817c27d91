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
// LZW-encoding its strips (libtiff 4.5's code stream) on up to `threads`
// threads, the caller's among them, at most a few chunks of strips ahead of
// the output; starts the writeback of what is written as it goes. Fewer
// threads where the image is small, or where the system refuses one: the
// bytes are the same. Returns 0, the errno of the first failed write (which
// stops the encoding at once, after at most one report of the library's),
// or -1 when libtiff failed otherwise or memory ran out. The stream stays
// open and unflushed.
int WriteFastTiff(FIBITMAP* image, std::FILE* stream, const char* name, unsigned threads);

// For tests: after `allowed` more worker threads, WriteFastTiff's attempts
// to start one fail as a refused thread does (std::system_error);
// negative: no such limit (the default).
void FailWorkerStartsAfterForTesting(int allowed);
