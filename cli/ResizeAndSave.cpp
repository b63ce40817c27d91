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

}  // namespace

bool FitsTiffFile(unsigned width, unsigned height, unsigned bpp, unsigned newWidth,
                  unsigned newHeight, const char* ratioText) {
  const std::uint64_t pixelBytes = std::uint64_t{newWidth} * (bpp / 8) * newHeight;
  if (pixelBytes > kMostTiffFileBytes) {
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
    std::printf("Cannot allocate a destination image of %u x %u pixels.\n", newWidth, newHeight);
    return kFailed;
  }
  FillFromSourceRows fill(*plan, source, rows);
  const TiffPicture picture = ResizedPicture(source, newWidth, newHeight, fill);
  const bool saved = SaveAtomically(outputPath, [&](std::FILE* stream) {
    const int error = WriteTiff(picture, stream, outputPath, UsableCpus());
    if (rows.lost()) {
      rows.ReportLoss();
      return kContentsRefused;
    }
    return error;
  });
  return saved ? kWritten : kFailed;
}

int ResizeAndSave(const SourceGeometry& source, SourceRows& rows, double ratio,
                  const char* ratioText, const char* outputPath) {
  if (!CanScale(source)) {
    std::printf("%s\n", "Unsupported color mode.");
    return kFailed;
  }
  unsigned newWidth = 0;
  unsigned newHeight = 0;
  if (!ComputeDestinationSize(source.width, source.height, source.bpp, ratio, ratioText, &newWidth,
                              &newHeight) ||
      !FitsTiffFile(source.width, source.height, source.bpp, newWidth, newHeight, ratioText)) {
    return kFailed;
  }
  return SaveResizedTiff(source, rows, newWidth, newHeight, outputPath);
}
