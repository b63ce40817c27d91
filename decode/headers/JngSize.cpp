#include "DeclaredSize.h"
#include "HeaderBytes.h"
#include "JpegMarkers.h"

namespace {

// JNG's colour types and the bits a pixel the library makes of each.
struct ColourType {
  std::uint32_t code;
  std::uint32_t leastBpp, mostBpp;
};

constexpr ColourType kColourTypes[] = {
    {8, 8, 8},     // grey
    {10, 24, 24},  // colour
    {12, 8, 32},   // grey and alpha
    {14, 24, 32},  // colour and alpha
};

// Whether the picture's JPEG stream is arithmetic-coded, as far as its first
// JDAT chunk tells: its frame header comes within the stream's first bytes.
bool FirstJpegChunkIsArithmetic(const HeaderBytes& bytes) {
  std::uint64_t at = 8;
  std::uint32_t length = 0;
  while (bytes.Big32(at, &length) && bytes.Holds(at + 8, length)) {
    if (bytes.Matches(at + 4, "JDAT", 4)) {
      return IsArithmeticCodedJpeg(bytes.data + at + 8, length);
    }
    at += 12 + std::uint64_t{length};
  }
  return false;
}

}  // namespace

// The JHDR chunk comes first: width, height and colour type; the coding is
// that of the picture's JPEG stream.
DeclaredSize ReadJngSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t length = 0, width = 0, height = 0, type = 0;
  if (!bytes.Matches(0, "\x8bJNG\r\n\x1a\n", 8) || !bytes.Big32(8, &length) || length != 16 ||
      !bytes.Matches(12, "JHDR", 4) || !bytes.Big32(16, &width) || !bytes.Big32(20, &height) ||
      !bytes.Byte(24, &type)) {
    return InvalidSize();
  }
  for (const ColourType& colour : kColourTypes) {
    if (colour.code == type) {
      DeclaredSize declared = SizeOf(width, height, colour.leastBpp, colour.mostBpp);
      declared.arithmetic = FirstJpegChunkIsArithmetic(bytes);
      return declared;
    }
  }
  return InvalidSize();
}
