#include "ScaleBitmap.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "BitmapLayout.h"
#include "RowKernel.h"
#include "RunBands.h"
#include "ScalePlan.h"
#include "SourceGeometry.h"

namespace {

// A band needs this many destination bytes to be worth a thread: starting
// one takes some 50 microseconds on a 15-core AMD EPYC, where 2^19 bytes
// take a band about 90 (8-bit) to 130 (24-bit) microseconds; two bands
// begin to beat one at about 2^19 bytes in all.
constexpr std::uint64_t kMinBandBytes = 1 << 19;

// What the bands of a whole-bitmap fill share: the kernel and its plan, and
// the source.
struct WholeFill {
  const RowKernel* kernel;
  const RowPlanStorage* storage;
  FIBITMAP* source;
  unsigned newHeight;
  std::uint8_t* bits;
  std::ptrdiff_t pitch;
  unsigned bands;
};

// The most source rows one fill of a band reads: their table is on the
// band's stack, so that the heap need have no room.
constexpr std::uint32_t kTableRows = 256;

// The lowest and the highest source row that destination rows first ..
// first + count - 1 read.
void SourceRowsOf(const WholeFill& fill, unsigned first, unsigned count, std::uint32_t* lowest,
                  std::uint32_t* highest) {
  std::uint32_t unused = 0;
  fill.kernel->sourceRows(*fill.storage, first, lowest, &unused);
  fill.kernel->sourceRows(*fill.storage, first + count - 1, &unused, highest);
}

// Destination rows newHeight * band / bands up to the next band's first:
// none is empty, none starts past the last row.
unsigned FirstRowOfBand(const WholeFill& fill, unsigned band) {
  return static_cast<unsigned>(std::uint64_t{fill.newHeight} * band / fill.bands);
}

// Fills the band's rows a few at a time, each time with a table of the
// source rows they read (a single destination row reads two). Every kernel
// falls back on its stack, so a band never fails.
void FillBand(void* context, unsigned band) {
  const WholeFill& fill = *static_cast<const WholeFill*>(context);
  const unsigned end = FirstRowOfBand(fill, band + 1);
  const std::uint8_t* table[kTableRows];
  for (unsigned first = FirstRowOfBand(fill, band); first < end;) {
    std::uint32_t lowest = 0;
    std::uint32_t highest = 0;
    unsigned count = 1;
    while (first + count < end) {
      SourceRowsOf(fill, first, count + 1, &lowest, &highest);
      if (highest - lowest >= kTableRows) {
        break;
      }
      ++count;
    }
    SourceRowsOf(fill, first, count, &lowest, &highest);
    for (std::uint32_t y = lowest; y <= highest; ++y) {
      table[y - lowest] = FreeImage_GetScanLine(fill.source, static_cast<int>(y));
    }
    fill.kernel->fill(*fill.storage, first, count, fill.bits + std::ptrdiff_t{first} * fill.pitch,
                      fill.pitch, SourceRowTable{table, lowest});
    first += count;
  }
}

// 8-bit results always show their values as grey levels, whatever the
// source palette was.
void FillGreyRamp(FIBITMAP* destination, bool descending) {
  RGBQUAD* palette = FreeImage_GetPalette(destination);
  for (int i = 0; i < 256; ++i) {
    const BYTE level = static_cast<BYTE>(descending ? 255 - i : i);
    palette[i].rgbBlue = level;
    palette[i].rgbGreen = level;
    palette[i].rgbRed = level;
  }
}

// Palette, pixels and resolution of an allocated destination.
void Fill(FIBITMAP* source, FIBITMAP* destination, KernelTarget target, unsigned bands) {
  if (FreeImage_GetBPP(source) == 8) {
    FillGreyRamp(destination, FreeImage_GetColorType(source) == FIC_MINISWHITE);
  }
  FillScaledPixels(target, source, destination, bands);
  FreeImage_SetDotsPerMeterX(destination, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(destination, FreeImage_GetDotsPerMeterY(source));
}

}  // namespace

bool CanScaleBitmap(FIBITMAP* source) {
  const unsigned bpp = FreeImage_GetBPP(source);
  return FreeImage_GetImageType(source) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

std::vector<const std::uint8_t*> BitmapRows(FIBITMAP* bitmap) {
  std::vector<const std::uint8_t*> rows(FreeImage_GetHeight(bitmap));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
  }
  return rows;
}

unsigned BandsFor(std::uint64_t bytes, unsigned cpus) {
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(cpus, bytes / kMinBandBytes)));
}

void FillScaledPixels(KernelTarget target, FIBITMAP* source, FIBITMAP* destination,
                      unsigned bands) {
  RowPlanStorage storage;
  const RowKernel& kernel = RowKernelOf(target);
  WholeFill fill{&kernel,
                 &storage,
                 source,
                 FreeImage_GetHeight(destination),
                 FreeImage_GetBits(destination),
                 static_cast<std::ptrdiff_t>(FreeImage_GetPitch(destination)),
                 1};
  const SourceGeometry geometry = GeometryOf(source);
  const KernelSizes sizes{geometry.width, geometry.height, geometry.bpp / 8, RowPitch(geometry),
                          RowBytes(FreeImage_GetWidth(destination), geometry.bpp)};
  kernel.make(&storage, sizes, FreeImage_GetWidth(destination), fill.newHeight,
              AllocateKernelScratch);
  fill.bands = bands < 1 ? 1 : bands;
  fill.bands = fill.bands < fill.newHeight ? fill.bands : (fill.newHeight > 0 ? fill.newHeight : 1);
  RunBands(fill.bands, FillBand, &fill);
  kernel.release(&storage);
}

FIBITMAP* ScaleBitmap(FIBITMAP* source, unsigned newWidth, unsigned newHeight, KernelTarget target,
                      unsigned bands) {
  // FreeImage_Allocate takes int sizes and quietly uses the absolute value of
  // a negative one, which would give a bitmap of another size than asked.
  if (!source || !CanScaleBitmap(source) || newWidth > INT_MAX || newHeight > INT_MAX) {
    return nullptr;
  }
  const unsigned bpp = FreeImage_GetBPP(source);
  FIBITMAP* destination = FreeImage_Allocate(
      static_cast<int>(newWidth), static_cast<int>(newHeight), static_cast<int>(bpp), 0, 0, 0);
  if (destination) {
    Fill(source, destination, target, bands);
  }
  return destination;
}
