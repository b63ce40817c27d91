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
// threads where the image is small, or where the system refuses one or the
// memory for one: the bytes are the same. Returns 0, the errno of the first
// failed write (which stops the encoding at once, after at most one report
// of the library's), ENOMEM when there is not memory enough even for one
// thread, or -1 when libtiff failed otherwise. The stream stays open and
// unflushed.
int WriteFastTiff(FIBITMAP* image, std::FILE* stream, const char* name, unsigned threads);

// For tests: workers stop for this long before every fourth chunk they
// encode, as a worker does whose CPU the system gives to another; 0: never
// (the default).
void StallWorkersForTesting(int milliseconds);

// For tests: after `allowed` more of WriteFastTiff's own allocations (its
// buffers, an encoder a thread), the next `failing` fail as memory that ran
// out does (std::bad_alloc); the rest succeed again. failing 0: none fail
// (the default).
void FailAllocationsForTesting(int allowed, int failing);
