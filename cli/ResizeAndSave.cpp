#include "ResizeAndSave.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "AvailableMemory.h"
#include "DestinationSize.h"
#include "FastTiffWriter.h"
#include "FillFromSourceRows.h"
#include "KernelChoice.h"
#include "SaveAtomically.h"
#include "ScalePlan.h"
#include "UsableCpus.h"

namespace {

constexpr int kWritten = 0;
constexpr int kFailed = 1;

// The resized picture as the writer takes it: its rows filled from the
// source's rows as each is encoded, with the source's kind and resolution,
// and for 8 bits the grey ramp, descending where the source's level 0 is
// white.
TiffPicture ResizedPicture(const SourceGeometry& source, unsigned newWidth, unsigned newHeight,
                           FillFromSourceRows& fill) {
  TiffPicture picture;
  picture.width = newWidth;
  picture.height = newHeight;
  picture.bpp = source.bpp;
  picture.minIsWhite = source.minIsWhite;
  picture.dotsPerMeterX = source.dotsPerMeterX;
  picture.dotsPerMeterY = source.dotsPerMeterY;
  picture.fillRows = [&fill](std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
                             std::ptrdiff_t pitch) {
    return fill.Fill(firstRow, rowCount, rows, pitch);
  };
  picture.fillBytes = FillFromSourceRows::kSliceBytes;
  picture.rowsWritten = [&fill](std::uint32_t firstRow) { fill.Written(firstRow); };
  return picture;
}

// The bytes of source rows apart that the writer reads at once: those the
// destination rows it may fill together read.
std::uint64_t RowsAheadFor(const SourceGeometry& source, unsigned newWidth, unsigned newHeight) {
  const std::uint64_t destinationRows =
      TiffRowsInFlight(newWidth, newHeight, source.bpp, UsableCpus());
  // Each destination row reads two neighbouring source rows, at most one
  // more for every destination row's share of the source.
  const std::uint64_t sourceRows = destinationRows * source.height / newHeight + 3;
  return std::min<std::uint64_t>(sourceRows, source.height) * RowPitch(source);
}

// Whether the source's producer has said its last word and its rows stand,
// so that a line of the run's own may follow the library's reports; else
// prints the line of their loss.
bool SourceStands(SourceRows& rows) {
  if (rows.EndReading()) {
    return true;
  }
  rows.ReportLoss();
  return false;
}

}  // namespace

bool FitsTiffFile(unsigned width, unsigned height, unsigned bpp, unsigned newWidth,
                  unsigned newHeight, const char* ratioText, const BeforeLine& beforeLine) {
  const std::uint64_t pixelBytes = std::uint64_t{newWidth} * (bpp / 8) * newHeight;
  if (pixelBytes > kMostTiffFileBytes) {
    if (beforeLine && !beforeLine()) {
      return false;
    }
    std::printf("Ratio %s turns %u x %u pixels into %u x %u: %llu bytes of pixels, more than the "
                "%llu bytes a TIFF file can hold.\n",
                ratioText, width, height, newWidth, newHeight,
                static_cast<unsigned long long>(pixelBytes),
                static_cast<unsigned long long>(kMostTiffFileBytes));
    return false;
  }
  return true;
}

int SaveResizedTiff(const SourceGeometry& source, SourceRows& rows, unsigned newWidth,
                    unsigned newHeight, const char* outputPath) {
  const unsigned bpp = source.bpp;
  // The destination is never held whole: what must fit is the writer's
  // least (one thread's chunk and buffers), the plan, and a slice of source
  // rows.
  const std::uint64_t least =
      LeastTiffWriterBytes(newWidth, newHeight, bpp) + FillFromSourceRows::kSliceBytes;
  ScalePlanPtr plan;
  if (least < AvailableMemoryBytes()) {
    plan = MakeScalePlan(source, newWidth, newHeight, ChosenKernelTarget());
  }
  if (!plan) {
    if (SourceStands(rows)) {
      std::printf("Cannot allocate a destination image of %u x %u pixels.\n", newWidth, newHeight);
    }
    return kFailed;
  }
  rows.LimitRowsAhead(RowsAheadFor(source, newWidth, newHeight));
  FillFromSourceRows fill(*plan, source, rows);
  const TiffPicture picture = ResizedPicture(source, newWidth, newHeight, fill);
  const bool saved = SaveAtomically(
      outputPath,
      [&](std::FILE* stream) {
        const int error = WriteTiff(picture, stream, outputPath, UsableCpus());
        // The decoder may still find the file damaged after its last row.
        if (!SourceStands(rows)) {
          return kContentsRefused;
        }
        return error;
      },
      Temporary::Unnamed, [&rows] { return SourceStands(rows); });
  return saved ? kWritten : kFailed;
}

int ResizeAndSave(const SourceGeometry& source, SourceRows& rows, double ratio,
                  const char* ratioText, const char* outputPath) {
  if (!CanScale(source)) {
    if (SourceStands(rows)) {
      std::printf("%s\n", "Unsupported color mode.");
    }
    return kFailed;
  }
  unsigned newWidth = 0;
  unsigned newHeight = 0;
  const BeforeLine sourceStands = [&rows] { return SourceStands(rows); };
  if (!ComputeDestinationSize(source.width, source.height, source.bpp, ratio, ratioText, &newWidth,
                              &newHeight, sourceStands) ||
      !FitsTiffFile(source.width, source.height, source.bpp, newWidth, newHeight, ratioText,
                    sourceStands)) {
    return kFailed;
  }
  return SaveResizedTiff(source, rows, newWidth, newHeight, outputPath);
}
