/*
 * Builds the results the header readers return and checks a bitmap's measurements against them;
 * both checks fail unless the reading is kDeclared.
 */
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

bool AgreesWith(const DeclaredSize& declared, std::uint32_t width, std::uint32_t height,
                std::uint32_t bpp) {
  // An 8-bit grey PNG declares 8 to 32 bits, so 24 agrees and 4 does not.
  return declared.reading == SizeReading::kDeclared && width == declared.width &&
         height == declared.height && bpp >= declared.leastBpp && bpp <= declared.mostBpp;
}

bool LiesWithin(const DeclaredSize& declared, std::uint32_t width, std::uint32_t height,
                std::uint32_t bpp) {
  // leastBpp is left out because this is only an upper bound: 8 bits pass where 24 are declared.
  return declared.reading == SizeReading::kDeclared && width <= declared.width &&
         height <= declared.height && bpp <= declared.mostBpp;
}
