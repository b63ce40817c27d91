#pragma once

#include <cstdio>

#include <FreeImage.h>

// The TIFF writer (FastTiffWriter.h) of a whole bitmap, for tests and
// benchmarks to set beside the library's own TIFF writer: the tool itself
// hands the writer its rows as they are resized.

// Whether WriteFastTiff gives exactly the file that the library's TIFF writer
// (flags 0) writes for image: a 24-bit bitmap, or an 8-bit one with an
// ascending or descending grey ramp, with no metadata, ICC profile,
// transparency or thumbnail, as every resized image is.
bool CanWriteFastTiff(FIBITMAP* image);

// WriteTiff of the rows of image, a bitmap CanWriteFastTiff accepts.
int WriteFastTiff(FIBITMAP* image, std::FILE* stream, const char* name, unsigned threads);
