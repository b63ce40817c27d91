#include "ResizeAndSave.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "AvailableMemory.h"
#include "DestinationSize.h"
#include "FastTiffWriter.h"
#include "FillFromDecoderRows.h"
#include "KernelChoice.h"
#include "SaveAtomically.h"
#include "ScalePlan.h"
#include "UsableCpus.h"

namespace {

constexpr int kWritten = 0;
constexpr int kFailed = 1;

// The resized picture as the writer takes it: its rows filled from the plan
// as each is encoded (from the decoder's rows through fromDecoder, unless it
// is nullptr), with the source's kind and resolution, and for 8 bits the grey
// ramp, descending where the source's level 0 is white.
TiffPicture ResizedPicture(FIBITMAP* source, unsigned newWidth, unsigned newHeight,
                           const ScalePlan& plan, FillFromDecoderRows* fromDecoder) {
  TiffPicture picture;
  picture.width = newWidth;
  picture.height = newHeight;
  picture.bpp = FreeImage_GetBPP(source);
  picture.minIsWhite = picture.bpp == 8 && FreeImage_GetColorType(source) == FIC_MINISWHITE;
  picture.dotsPerMeterX = FreeImage_GetDotsPerMeterX(source);
  picture.dotsPerMeterY = FreeImage_GetDotsPerMeterY(source);
  picture.fillRows = [&plan, fromDecoder](std::uint32_t firstRow, std::uint32_t rowCount,
                                          std::uint8_t* rows, std::ptrdiff_t pitch) {
    return fromDecoder ? fromDecoder->Fill(firstRow, rowCount, rows, pitch)
                       : FillScaledRows(plan, firstRow, rowCount, rows, pitch);
  };
  if (fromDecoder) {
    picture.fillBytes = FillFromDecoderRows::kWindowBytes;
    picture.rowsWritten = [fromDecoder](std::uint32_t firstRow) { fromDecoder->Written(firstRow); };
  }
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

int SaveResizedTiff(FIBITMAP* source, unsigned newWidth, unsigned newHeight, const char* outputPath,
                    DecoderRows* rowsInDecoder) {
  const unsigned bpp = FreeImage_GetBPP(source);
  // The destination is never held whole: what must fit is the writer's
  // least (one thread's chunk and buffers), the plan, and a window of
  // source rows where they are read from the decoder.
  const std::uint64_t least = LeastTiffWriterBytes(newWidth, newHeight, bpp) +
                              (rowsInDecoder ? FillFromDecoderRows::kWindowBytes : 0);
  ScalePlanPtr plan;
  if (least < AvailableMemoryBytes()) {
    plan = MakeScalePlan(source, newWidth, newHeight, ChosenKernelTarget());
  }
  if (!plan) {
    std::printf("Cannot allocate a destination image of %u x %u pixels.\n", newWidth, newHeight);
    return kFailed;
  }
  std::unique_ptr<FillFromDecoderRows> fromDecoder;
  if (rowsInDecoder) {
    fromDecoder = std::make_unique<FillFromDecoderRows>(*plan, *rowsInDecoder);
  }
  const TiffPicture picture = ResizedPicture(source, newWidth, newHeight, *plan, fromDecoder.get());
  const bool saved = SaveAtomically(outputPath, [&](std::FILE* stream) {
    const int error = WriteTiff(picture, stream, outputPath, UsableCpus());
    if (rowsInDecoder && rowsInDecoder->lost()) {
      rowsInDecoder->ReportLoss();
      return kContentsRefused;
    }
    return error;
  });
  return saved ? kWritten : kFailed;
}

int ResizeAndSave(FIBITMAP* source, double ratio, const char* ratioText, const char* outputPath,
                  DecoderRows* rowsInDecoder) {
  if (!CanScale(source)) {
    std::printf("%s\n", "Unsupported color mode.");
    return kFailed;
  }
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  const unsigned bpp = FreeImage_GetBPP(source);
  unsigned newWidth = 0;
  unsigned newHeight = 0;
  if (!ComputeDestinationSize(width, height, bpp, ratio, ratioText, &newWidth, &newHeight) ||
      !FitsTiffFile(width, height, bpp, newWidth, newHeight, ratioText)) {
    return kFailed;
  }
  return SaveResizedTiff(source, newWidth, newHeight, outputPath, rowsInDecoder);
}
