#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <tiffio.h>

// libtiff reads and writes through procedures of the caller's; these give it
// a stdio stream.

// The output stream. error keeps the errno of the first failed write or
// seek, after which every write fails; syncedUpTo is where the writeback
// started by StartWriteback has got to.
struct StreamTiffFile {
  std::FILE* stream;
  int error = 0;
  std::uint64_t syncedUpTo = 0;
  // Where the next byte goes and how long the file is: libtiff seeks to the
  // end before each strip, and a real seek would flush the stream's buffer
  // each time although it stands there already.
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  // Where set, writes are gathered into blocks of gatherCapacity bytes
  // before they go to the stream: a stream's own buffer is a page unless its
  // owner gave it another, and strips of a few KB would then make a system
  // call of every page. Without it, writes go to the stream as they come.
  // gatheredBytes are the last ones before position.
  std::unique_ptr<std::uint8_t[]> gathered{};
  std::size_t gatherCapacity = 0;
  std::size_t gatheredBytes = 0;
};
TIFF* OpenStreamTiff(StreamTiffFile* file, const char* name, TIFFOpenOptions* options);

// Gives the stream what has been gathered; false once the output failed.
bool FlushGathered(StreamTiffFile* file);

// Starts the kernel writing back what the stream holds so far, once at least
// a few megabytes have come since the last time, so that the final fsync has
// little left to wait for.
void StartWriteback(StreamTiffFile* file);
