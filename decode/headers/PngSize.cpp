#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

// PNG's colour types; the bits a pixel the library makes of each (it keeps
// grey and palette pictures at their depth or widens them to 8 bits,
// expands grey with alpha to RGBA, and may add an alpha channel for a
// transparency chunk). 0 stands for the depth itself.
struct ColourType {
  std::uint32_t code;
  std::uint32_t depths;  // bit d set: depth d allowed
  std::uint32_t leastBpp8, mostBpp8, leastBpp16, mostBpp16;
};

constexpr std::uint32_t kDepths1To8 = (1u << 1) | (1u << 2) | (1u << 4) | (1u << 8);
constexpr std::uint32_t kDepth16 = 1u << 16;

constexpr ColourType kColourTypes[] = {
    {0, kDepths1To8 | kDepth16, 0, 32, 16, 64},  // grey
    {2, (1u << 8) | kDepth16, 24, 32, 48, 64},   // RGB
    {3, kDepths1To8, 0, 32, 0, 0},               // palette
    {4, (1u << 8) | kDepth16, 16, 32, 32, 64},   // grey and alpha
    {6, (1u << 8) | kDepth16, 32, 32, 64, 64},   // RGB and alpha
};

// PNG limits width and height to 2^31 - 1.
constexpr std::uint32_t kMostSide = 0x7fffffff;

}  // namespace

// The signature, then the IHDR chunk, which must come first: its length
// (13), its type, width, height, bit depth and colour type.
DeclaredSize ReadPngSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t length = 0, width = 0, height = 0, depth = 0, type = 0;
  if (!bytes.Matches(0, "\x89PNG\r\n\x1a\n", 8) || !bytes.Big32(8, &length) || length != 13 ||
      !bytes.Matches(12, "IHDR", 4) || !bytes.Big32(16, &width) || !bytes.Big32(20, &height) ||
      !bytes.Byte(24, &depth) || !bytes.Byte(25, &type) || width > kMostSide ||
      height > kMostSide || depth > 16) {
    return InvalidSize();
  }
  for (const ColourType& colour : kColourTypes) {
    if (colour.code == type && (colour.depths & (1u << depth)) != 0) {
      return depth == 16 ? SizeOf(width, height, colour.leastBpp16, colour.mostBpp16)
                         : SizeOf(width, height, colour.leastBpp8 == 0 ? depth : colour.leastBpp8,
                                  colour.mostBpp8);
    }
  }
  return InvalidSize();
}
