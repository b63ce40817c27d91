#include "DeclaredSize.h"

DeclaredSize InvalidSize() {
  DeclaredSize invalid;
  invalid.reading = SizeReading::kInvalid;
  return invalid;
}

DeclaredSize SizeOf(std::uint32_t width, std::uint32_t height, std::uint32_t leastBpp,
                    std::uint32_t mostBpp) {
  if (width == 0 || height == 0) {
    return InvalidSize();
  }
  DeclaredSize declared;
  declared.reading = SizeReading::kDeclared;
  declared.width = width;
  declared.height = height;
  declared.leastBpp = leastBpp;
  declared.mostBpp = mostBpp;
  return declared;
}

DeclaredSize ReadDeclaredSize(FREE_IMAGE_FORMAT fif, const std::uint8_t* data, std::uint64_t size) {
  switch (fif) {
    case FIF_PNG:
      return ReadPngSize(data, size);
    case FIF_JPEG:
      return ReadJpegSize(data, size);
    case FIF_JNG:
      return ReadJngSize(data, size);
    case FIF_GIF:
      return ReadGifSize(data, size);
    case FIF_BMP:
      return ReadBmpSize(data, size);
    case FIF_TARGA:
      return ReadTgaSize(data, size);
    // The library takes every PNM file for PBM, whatever its P1 to P6.
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      return ReadPnmSize(data, size);
    case FIF_TIFF:
      return ReadTiffSize(data, size);
    case FIF_WEBP:
      return ReadWebpSize(data, size);
    case FIF_J2K:
    case FIF_JP2:
      return ReadJpeg2000Size(data, size);
    default:
      return DeclaredSize{};
  }
}

bool AgreesWith(const DeclaredSize& declared, std::uint32_t width, std::uint32_t height,
                std::uint32_t bpp) {
  return declared.reading == SizeReading::kDeclared && width == declared.width &&
         height == declared.height && bpp >= declared.leastBpp && bpp <= declared.mostBpp;
}

bool LiesWithin(const DeclaredSize& declared, std::uint32_t width, std::uint32_t height,
                std::uint32_t bpp) {
  return declared.reading == SizeReading::kDeclared && width <= declared.width &&
         height <= declared.height && bpp <= declared.mostBpp;
}
