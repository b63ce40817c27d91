#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

constexpr std::uint32_t kExtension = 0x21;
constexpr std::uint32_t kImageDescriptor = 0x2c;
constexpr std::uint32_t kHasColourTable = 0x80;

// The bytes of a colour table that a packed field announces.
std::uint64_t ColourTableBytes(std::uint32_t packed) {
  return (packed & kHasColourTable) != 0 ? 3u << ((packed & 7) + 1) : 0;
}

}  // namespace

// The library decodes the first image of a GIF at its own size (that of its
// image descriptor, not the logical screen's), at 1, 4 or 8 bits a pixel as
// its colour table is long. Before it: the header, the logical screen and
// its colour table, and extensions, each a label and sub-blocks that a block
// of 0 bytes ends.
DeclaredSize ReadGifSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t packed = 0;
  if ((!bytes.Matches(0, "GIF87a", 6) && !bytes.Matches(0, "GIF89a", 6)) ||
      !bytes.Byte(10, &packed)) {
    return InvalidSize();
  }
  std::uint64_t at = 13 + ColourTableBytes(packed);
  std::uint32_t block = 0;
  while (bytes.Byte(at, &block) && block == kExtension) {
    at += 2;  // the introducer and the label
    std::uint32_t subBlock = 0;
    while (bytes.Byte(at, &subBlock) && subBlock != 0) {
      at += 1 + std::uint64_t{subBlock};
    }
    at += 1;
  }
  std::uint32_t width = 0, height = 0;
  if (block != kImageDescriptor || !bytes.Little16(at + 5, &width) ||
      !bytes.Little16(at + 7, &height)) {
    return InvalidSize();
  }
  return SizeOf(width, height, 1, 8);
}
