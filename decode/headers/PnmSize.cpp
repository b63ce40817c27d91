#include <climits>

#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

// Reads the next number as the library does: skips every byte that is not
// a digit (a '#' and the rest of its line with it), then reads digits.
// false when the bytes end first or the number passes INT_MAX.
bool ReadNumber(const HeaderBytes& bytes, std::uint64_t* at, std::uint32_t* number) {
  std::uint32_t byte = 0;
  while (bytes.Byte(*at, &byte) && (byte < '0' || byte > '9')) {
    ++*at;
    if (byte == '#') {
      while (bytes.Byte(*at, &byte) && byte != '\n') {
        ++*at;
      }
    }
  }
  std::uint64_t value = 0;
  bool any = false;
  while (bytes.Byte(*at, &byte) && byte >= '0' && byte <= '9') {
    value = value * 10 + (byte - '0');
    if (value > INT_MAX) {
      return false;
    }
    any = true;
    ++*at;
  }
  // The library needs a byte after the number, which it reads too.
  if (!any || !bytes.Holds(*at, 1)) {
    return false;
  }
  *number = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

// "P1" to "P6", then width, height and (but for the bitmaps, P1 and P4) the
// largest sample value. The library makes 1 bit a pixel of a bitmap, 8 or
// 16 of grey (P2, P5) and 24 or 48 of colour (P3, P6), as the largest value
// passes 255. Every form stores each pixel.
DeclaredSize ReadPnmSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t form = 0;
  if (!bytes.Matches(0, "P", 1) || !bytes.Byte(1, &form) || form < '1' || form > '6') {
    return InvalidSize();
  }
  std::uint64_t at = 2;
  std::uint32_t width = 0, height = 0, largest = 1;
  const bool bitmap = form == '1' || form == '4';
  if (!ReadNumber(bytes, &at, &width) || !ReadNumber(bytes, &at, &height) ||
      (!bitmap && !ReadNumber(bytes, &at, &largest))) {
    return InvalidSize();
  }
  const bool grey = form == '2' || form == '5';
  const std::uint32_t bpp = bitmap ? 1 : (grey ? 8 : 24) * (largest > 255 ? 2 : 1);
  DeclaredSize declared = SizeOf(width, height, bpp, bpp);
  declared.stored = true;
  return declared;
}
