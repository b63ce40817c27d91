#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

// Fills rows firstRow .. firstRow + rowCount - 1 of a picture (row 0 is its
// bottom line, as in a bitmap), row firstRow + k at rows + k * pitch, each
// width * bpp / 8 bytes; several threads may call it at once for different
// rows. Returns false when it could not (no memory for its scratch).
using FillRows = std::function<bool(std::uint32_t firstRow, std::uint32_t rowCount,
                                    std::uint8_t* rows, std::ptrdiff_t pitch)>;

// Told, in order, that every row from firstRow up (counted as FillRows
// counts) is in the file: none of them is filled again.
using RowsWritten = std::function<void(std::uint32_t firstRow)>;

// What the TIFF writer writes: the picture's size and kind, its resolution,
// and where its rows come from.
struct TiffPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bpp = 24;        // 24 (stored B, G, R) or 8 (grey)
  bool minIsWhite = false;  // 8-bit: level 0 is white (a descending grey ramp)
  unsigned dotsPerMeterX = 0;
  unsigned dotsPerMeterY = 0;
  FillRows fillRows;
  std::uint64_t fillBytes = 0;  // the most memory a call of fillRows holds on its thread
  RowsWritten rowsWritten;      // may be empty
};

// Writes picture to stream, the file called name in reports, byte for byte
// as the library's TIFF writer (flags 0) writes a bitmap holding its rows
// with a grey ramp for a palette, LZW-encoding its strips (libtiff 4.5's
// code stream) on up to `threads` threads, the caller's among them. The
// thread that encodes a chunk of strips fills that chunk's rows first, so
// the picture is never held whole; the writing runs at most a few chunks a
// thread ahead of the output and starts the writeback of what is written as
// it goes. Fewer threads where the picture is small, or where the system
// refuses one or the memory for one: the bytes are the same. Returns 0, the
// errno of the first failed write (which stops the encoding at once, after
// at most one report of the library's), ENOMEM when there is not memory
// enough even for one thread or fillRows failed, or -1 when libtiff failed
// otherwise. The stream stays open and unflushed.
int WriteTiff(const TiffPicture& picture, std::FILE* stream, const char* name, unsigned threads);

// The memory WriteTiff needs at least for a picture of width x height
// pixels at bpp bits, on its fewest threads (the caller's alone).
std::uint64_t LeastTiffWriterBytes(std::uint32_t width, std::uint32_t height, unsigned bpp);

// The most rows of a width x height picture at bpp bits that WriteTiff, on
// up to `threads` threads, fills or may ask to fill at once, from the next
// one it writes on: the rows whose sources a reader must have at hand
// together.
std::uint32_t TiffRowsInFlight(std::uint32_t width, std::uint32_t height, unsigned bpp,
                               unsigned threads);

// The most bytes of strips and directory that a TIFF file can hold: its
// offsets are 32-bit.
constexpr std::uint64_t kMostTiffFileBytes = UINT32_MAX;

// For tests: workers stop for this long before every fourth chunk they
// encode, as a worker does whose CPU the system gives to another; 0: never
// (the default).
void StallWorkersForTesting(int milliseconds);

// For tests: how many late chunks the caller's thread has encoded a second
// time, since the process started.
unsigned LateChunksEncodedAgainForTesting();

// For tests: after `allowed` more of WriteTiff's own allocations (its
// buffers, a thread's encoder and rows), the next `failing` fail as memory
// that ran out does (std::bad_alloc); the rest succeed again. failing 0:
// none fail (the default).
void FailAllocationsForTesting(int allowed, int failing);
