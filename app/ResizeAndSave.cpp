#include "ResizeAndSave.h"

#include <cstdint>
#include <cstdio>

#include "AvailableMemory.h"
#include "DestinationSize.h"
#include "PagedBitmap.h"
#include "SaveAtomically.h"
#include "ScaleBitmap.h"

namespace {

constexpr int kWritten = 0;
constexpr int kFailed = 1;

// What FreeImage_Allocate will ask for, pixels and their row fill.
std::uint64_t PixelBytes(unsigned width, unsigned height, unsigned bpp) {
  const std::uint64_t pitch = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
  return pitch * height;
}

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
  if (PixelBytes(newWidth, newHeight, FreeImage_GetBPP(source)) < AvailableMemoryBytes()) {
    destination = AllocatePagedBitmap(newWidth, newHeight, FreeImage_GetBPP(source));
  }
  if (!destination) {
    std::printf("Cannot allocate a destination image of %u x %u pixels.\n", newWidth, newHeight);
    return kFailed;
  }
  ScaleBitmapInto(source, destination);
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(outputPath);
  bool saved = false;
  if (fif == FIF_UNKNOWN) {
    std::printf("Cannot write \"%s\": the image library knows no format for that name.\n",
                outputPath);
  } else {
    saved = SaveAtomically(destination, fif, outputPath);
  }
  ReleasePagedBitmap(destination);
  return saved ? kWritten : kFailed;
}
