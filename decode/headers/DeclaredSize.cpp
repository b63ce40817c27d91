#include "DeclaredSize.h"

#include "InputFormats.h"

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
  const InputFormat* format = FindInputFormat(fif);
  return format && format->readSize ? format->readSize(data, size) : DeclaredSize{};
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
