/*
 * Shrinks an 8-bit or 24-bit picture by replacing blocks of pixels with their rounded mean. Both
 * entry points end in BlockAverageRows, which allocates the result and splits its rows into bands,
 * one for each thread. A band reads its source rows through the caller's function a window at a
 * time, adds them up by column, and then adds up the columns of each block. The bands share only
 * read-only settings and write separate rows, so they need no lock; a failure in one of them
 * discards the whole result.
 */
#include "BlockAverage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "BitmapLayout.h"
#include "StartThreads.h"

namespace {

// The most bytes of source rows a thread holds at once, unless one row is
// longer.
constexpr std::uint64_t kWindowBytes = 2u << 20;

// What the bands share, read by them at once. It owns neither read nor destination, so both must
// outlive the threads.
struct Averaging {
  unsigned width;
  unsigned height;
  std::uint64_t pitch;
  const ReadRows& read;
  FIBITMAP* destination;
  BlockSides sides;
  unsigned bytesPerPixel;
};

// Rows of blocks firstRow .. endRow - 1 of the destination; false when the
// column sums or a window of rows cannot be had or read.
bool AverageRows(const Averaging& a, unsigned firstRow, unsigned endRow) {
  const unsigned width = a.width;
  const unsigned height = a.height;
  const std::uint64_t pitch = a.pitch;
  const unsigned newWidth = FreeImage_GetWidth(a.destination);
  const unsigned B = a.bytesPerPixel;
  // At most one block's rows, and at least one row however long. With a pitch of 30000 the window
  // could hold 2097152 / 30000 = 69 rows, so blocks 4 high use 4.
  const unsigned windowRows = static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(a.sides.height, kWindowBytes / pitch)));
  std::vector<std::uint64_t> columnSums;
  std::vector<std::uint8_t> window;
  try {
    columnSums.resize(std::size_t{width} * B);
    window.resize(windowRows * pitch);
  } catch (const std::bad_alloc&) {
    // Caught here because an exception that leaves a thread's function ends the program.
    return false;
  }
  for (unsigned row = firstRow; row < endRow; ++row) {
    const unsigned y0 = row * a.sides.height;
    const unsigned rows = std::min(a.sides.height, height - y0);
    std::fill(columnSums.begin(), columnSums.end(), 0);
    for (unsigned done = 0; done < rows; done += windowRows) {
      const unsigned count = std::min(windowRows, rows - done);
      if (!a.read(y0 + done, count, window.data())) {
        return false;
      }
      for (unsigned k = 0; k < count; ++k) {
        const std::uint8_t* line = window.data() + k * pitch;
        // Covers the pixel bytes only; the padding at the end of the row is not summed.
        for (std::size_t e = 0; e < columnSums.size(); ++e) {
          columnSums[e] += line[e];
        }
      }
    }
    std::uint8_t* out = FreeImage_GetScanLine(a.destination, static_cast<int>(row));
    for (unsigned block = 0; block < newWidth; ++block) {
      const unsigned x0 = block * a.sides.width;
      // The last block may be narrower, and count follows it, so an edge block is still divided by
      // the pixels it really has.
      const unsigned columns = std::min(a.sides.width, width - x0);
      const std::uint64_t count = std::uint64_t{columns} * rows;
      for (unsigned k = 0; k < B; ++k) {
        std::uint64_t sum = 0;
        for (unsigned x = x0; x < x0 + columns; ++x) {
          sum += columnSums[std::size_t{x} * B + k];
        }
        // Four pixels that sum to 45 give (45 + 2) / 4 = 11, and 46 gives 12.
        out[std::size_t{block} * B + k] = static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return true;
}

}  // namespace

BlockSides BlockSidesFor(unsigned width, unsigned height, unsigned newWidth, unsigned newHeight) {
  // Where the picture is enlarged the quotient is 0, and the side becomes 1, which averages
  // nothing. A new size of 0 is taken as 1 and so causes no division by zero.
  return BlockSides{std::max(1u, width / std::max(1u, newWidth)),
                    std::max(1u, height / std::max(1u, newHeight))};
}

OwnedBitmap BlockAverage(FIBITMAP* source, BlockSides sides, unsigned threads) {
  const std::uint64_t pitch = FreeImage_GetPitch(source);
  const ReadRows scanLines = [source, pitch](std::uint32_t firstRow, std::uint32_t count,
                                             std::uint8_t* into) {
    // The window is sized by RowBytes, so the bitmap's pitch has to equal it.
    std::memcpy(into, FreeImage_GetBits(source) + firstRow * pitch, count * pitch);
    return true;
  };
  return BlockAverageRows(DescriptionOf(source), scanLines, sides, threads);
}

OwnedBitmap BlockAverageRows(const PictureDescription& like, const ReadRows& read, BlockSides sides,
                             unsigned threads) {
  const unsigned bpp = like.bpp;
  if (like.type != FIT_BITMAP || (bpp != 8 && bpp != 24) || sides.width == 0 || sides.height == 0) {
    return nullptr;
  }
  const unsigned width = like.width;
  const unsigned height = like.height;
  // Rounds up without the sum width + side - 1, which could overflow: 13 over 4 is 3 + 1 = 4
  // blocks, the last one pixel wide.
  const unsigned newWidth = width / sides.width + (width % sides.width != 0);
  const unsigned newHeight = height / sides.height + (height % sides.height != 0);
  OwnedBitmap destination(FreeImage_Allocate(static_cast<int>(newWidth),
                                             static_cast<int>(newHeight), static_cast<int>(bpp)));
  if (!destination) {
    return nullptr;
  }
  if (bpp == 8) {
    std::memcpy(FreeImage_GetPalette(destination.get()), like.palette, sizeof like.palette);
  }
  FreeImage_SetDotsPerMeterX(destination.get(), like.dotsPerMeterX);
  FreeImage_SetDotsPerMeterY(destination.get(), like.dotsPerMeterY);
  const Averaging averaging{width, height, RowBytes(width, bpp), read, destination.get(),
                            sides, bpp / 8};
  const unsigned bands = std::max(1u, std::min(threads, newHeight));
  // One char a band, not vector<bool>, whose packed bits could not be set by several threads at
  // once.
  std::vector<char> done(bands, 0);
  const auto band = [&](unsigned b) {
    // Neighbouring bands share a bound, so no row is missed or done twice: 10 rows in 4 bands
    // start at 0, 2, 5 and 7.
    done[b] = AverageRows(averaging, static_cast<unsigned>(std::uint64_t{newHeight} * b / bands),
                          static_cast<unsigned>(std::uint64_t{newHeight} * (b + 1) / bands));
  };
  std::vector<std::thread> started;
  const unsigned running = StartThreads(
      bands - 1, [&](unsigned i) { band(i + 1); }, started);
  band(0);
  // Bands whose threads could not be started are done here, after band 0.
  for (unsigned b = running + 1; b < bands; ++b) {
    band(b);
  }
  for (std::thread& thread : started) {
    // Must come before done is read and before the locals that the threads refer to go away.
    thread.join();
  }
  if (std::find(done.begin(), done.end(), 0) != done.end()) {
    return nullptr;
  }
  return destination;
}
