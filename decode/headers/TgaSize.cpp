#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

// Image types: 1 to 3 stored, 9 to 11 the same run-length coded.
constexpr std::uint32_t kRunLength = 8;

bool IsImageType(std::uint32_t type) {
  const std::uint32_t stored = type & ~kRunLength;
  return stored >= 1 && stored <= 3;
}

}  // namespace

// The 18-byte header: image ID length, colour map type, image type, colour
// map (5 bytes), origin (4), width, height, bits a pixel. The library makes
// 8 bits a pixel of a colour-mapped or grey picture (or 32 when its colour
// map has alpha), 16 or 24 of 15 and 16 bits, and keeps 24 and 32.
DeclaredSize ReadTgaSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t type = 0, width = 0, height = 0, bpp = 0;
  if (!bytes.Byte(2, &type) || !bytes.Little16(12, &width) || !bytes.Little16(14, &height) ||
      !bytes.Byte(16, &bpp) || !IsImageType(type)) {
    return InvalidSize();
  }
  std::uint32_t least = 0, most = 0;
  if (bpp == 8) {
    least = 8, most = 32;
  } else if (bpp == 15 || bpp == 16) {
    least = 16, most = 24;
  } else if (bpp == 24 || bpp == 32) {
    least = bpp, most = bpp;
  } else {
    return InvalidSize();
  }
  DeclaredSize declared = SizeOf(width, height, least, most);
  declared.stored = (type & kRunLength) == 0;
  return declared;
}
