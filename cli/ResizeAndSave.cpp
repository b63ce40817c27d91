#include "ResizeAndSave.h"

#include <cstdint>
#include <cstdio>

#include "AvailableMemory.h"
#include "BitmapLayout.h"
#include "DestinationSize.h"
#include "FastTiffWriter.h"
#include "PagedBitmap.h"
#include "SaveAtomically.h"
#include "ScaleBitmap.h"
#include "UsableCpus.h"

namespace {

constexpr int kWritten = 0;
constexpr int kFailed = 1;

}  // namespace

int ResizeAndSave(FIBITMAP* source, double ratio, const char* ratioText, const char* outputPath) {
  if (!CanScale(source)) {
    std::printf("%s\n", "Unsupported color mode.");
    return kFailed;
  }
  unsigned newWidth = 0;
  unsigned newHeight = 0;
  if (!ComputeDestinationSize(FreeImage_GetWidth(source), FreeImage_GetHeight(source),
                              FreeImage_GetBPP(source), ratio, ratioText, &newWidth, &newHeight)) {
    return kFailed;
  }
  // Every page of the destination gets written, so one larger than the
  // memory left would not fail but take the machine's memory down first.
  FIBITMAP* destination = nullptr;
  if (DeclaredBitmapBytes(newWidth, newHeight, FreeImage_GetBPP(source)) < AvailableMemoryBytes()) {
    destination = AllocatePagedBitmap(newWidth, newHeight, FreeImage_GetBPP(source));
  }
  if (!destination) {
    std::printf("Cannot allocate a destination image of %u x %u pixels.\n", newWidth, newHeight);
    return kFailed;
  }
  bool saved = false;
  if (!ScaleBitmapInto(source, destination)) {
    std::printf("%s\n", "Unsupported color mode.");
  } else if (!CanWriteFastTiff(destination)) {
    // Every resized image is a kind the writer gives the library's bytes for.
    std::printf("Cannot write \"%s\": the image library could not encode it.\n", outputPath);
  } else {
    saved = SaveAtomically(outputPath, [&](std::FILE* stream) {
      return WriteFastTiff(destination, stream, outputPath, UsableCpus());
    });
  }
  ReleasePagedBitmap(destination);
  return saved ? kWritten : kFailed;
}
