/*
 * Writes a whole FreeImage bitmap through WriteTiff, which gets the pixels from a callback.
 * CanWriteFastTiff is the precondition of WriteFastTiff, which does not check it again. The
 * callback holds only a pointer to the bitmap, so image must stay loaded until WriteTiff returns.
 */
#include "WriteFastTiff.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FastTiffWriter.h"

namespace {

bool IsGreyRamp(FIBITMAP* image) {
  const FREE_IMAGE_COLOR_TYPE type = FreeImage_GetColorType(image);
  return type == FIC_MINISBLACK || type == FIC_MINISWHITE;
}

bool HasMetadata(FIBITMAP* image) {
  for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model) {
    if (FreeImage_GetMetadataCount(static_cast<FREE_IMAGE_MDMODEL>(model), image) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool CanWriteFastTiff(FIBITMAP* image) {
  const unsigned bpp = FreeImage_GetBPP(image);
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(image);
  // The grey ramp is asked for at 8 bits only, as a 24-bit image has no palette to judge. A
  // profile of size 0 counts as none.
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_HasPixels(image) &&
         FreeImage_GetWidth(image) > 0 && FreeImage_GetHeight(image) > 0 &&
         (bpp == 24 || (bpp == 8 && IsGreyRamp(image))) && !FreeImage_IsTransparent(image) &&
         !FreeImage_GetThumbnail(image) && (!profile || profile->size == 0) && !HasMetadata(image);
}

int WriteFastTiff(FIBITMAP* image, std::FILE* stream, const char* name, unsigned threads) {
  TiffPicture picture;
  picture.width = FreeImage_GetWidth(image);
  picture.height = FreeImage_GetHeight(image);
  picture.bpp = FreeImage_GetBPP(image);
  picture.minIsWhite = FreeImage_GetColorType(image) == FIC_MINISWHITE;
  picture.dotsPerMeterX = FreeImage_GetDotsPerMeterX(image);
  picture.dotsPerMeterY = FreeImage_GetDotsPerMeterY(image);
  // Leaves out the alignment fill: 3 pixels of 24 bits give 9 bytes, though the bitmap stores 12.
  const std::size_t rowBytes = std::size_t{picture.width} * (picture.bpp / 8);
  picture.fillRows = [image, rowBytes](std::uint32_t firstRow, std::uint32_t rowCount,
                                       std::uint8_t* rows, std::ptrdiff_t pitch) {
    for (std::uint32_t k = 0; k < rowCount; ++k) {
      // k is made signed before the product, so that a negative pitch steps backwards.
      std::memcpy(rows + static_cast<std::ptrdiff_t>(k) * pitch,
                  FreeImage_GetScanLine(image, static_cast<int>(firstRow + k)), rowBytes);
    }
    return true;
  };
  return WriteTiff(picture, stream, name, threads);
}
