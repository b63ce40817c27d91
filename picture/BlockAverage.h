#pragma once

#include <cstdint>
#include <functional>

#include <FreeImage.h>

#include "OwnedBitmap.h"
#include "PictureDescription.h"

// The sides of the blocks that a width x height picture is averaged over
// before the bilinear resize to newWidth x newHeight: how many whole source
// pixels one destination pixel spans on each side (width / newWidth and
// height / newHeight in integer division). docs/transform.md says why the
// resize after it then shrinks by 0.5 or less.
struct BlockSides {
  unsigned width;
  unsigned height;
};
BlockSides BlockSidesFor(unsigned width, unsigned height, unsigned newWidth, unsigned newHeight);

// The picture averaged over blocks of sides.width x sides.height source
// pixels, laid from the bitmap's first pixel (the left end of the bottom
// line) on; the blocks at the right and top edges hold what pixels are left
// there. Each channel of each block is the whole-number mean of its pixels'
// levels, rounded half up: (sum + count / 2) / count in integer division,
// exact for any block size. The kind (8-bit with its grey ramp, or 24-bit)
// and resolution are the source's. Work is split by rows of blocks over up
// to `threads` threads; the bytes do not depend on it. No bitmap when the
// library cannot allocate it or source is not an 8-bit or 24-bit bitmap.
OwnedBitmap BlockAverage(FIBITMAP* source, BlockSides sides, unsigned threads);

// Copies rows firstRow .. firstRow + count - 1 of a picture (row 0 its
// bottom line), one after another, pitch bytes each, into `into`; any number
// of threads may call it at once for different rows. false when it cannot.
using ReadRows =
    std::function<bool(std::uint32_t firstRow, std::uint32_t count, std::uint8_t* into)>;

// BlockAverage of a picture of the kind, size, palette and resolution
// `like` describes whose rows come from read, each row read once, at most a
// few megabytes of them at a time on each thread.
OwnedBitmap BlockAverageRows(const PictureDescription& like, const ReadRows& read, BlockSides sides,
                             unsigned threads);
