#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

// A JP2 file is boxes (length, type, contents; a length of 1 is followed by
// a 64-bit one, 0 runs to the end); the codestream is the contents of the
// first "jp2c" box at the top level. 0 when there is none.
std::uint64_t CodestreamStart(const HeaderBytes& bytes) {
  if (bytes.Matches(0, "\xff\x4f\xff\x51", 4)) {
    return 0;
  }
  std::uint64_t at = 0;
  std::uint32_t length = 0;
  while (bytes.Big32(at, &length)) {
    std::uint64_t header = 8, boxBytes = length;
    if (length == 1) {
      std::uint32_t high = 0, low = 0;
      if (!bytes.Big32(at + 8, &high) || !bytes.Big32(at + 12, &low)) {
        return 0;
      }
      header = 16;
      boxBytes = (std::uint64_t{high} << 32) | low;
    }
    if (bytes.Matches(at + 4, "jp2c", 4)) {
      return at + header;
    }
    if (boxBytes < header || !bytes.Holds(at, boxBytes)) {
      return 0;  // the last box (length 0), or one cut short
    }
    at += boxBytes;
  }
  return 0;
}

std::uint32_t CeilDivide(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// The codestream starts with SOC and SIZ: its length, capabilities, the
// reference grid's width and height and the picture's offset in it, the
// tiles, then the components, each with its precision and subsampling. The
// library's picture has component 0's size, at 8 bits a component (16 past
// 8 bits of precision); the decoder works through every component.
DeclaredSize ReadJpeg2000Size(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  const std::uint64_t start = CodestreamStart(bytes);
  std::uint32_t gridWidth = 0, gridHeight = 0, left = 0, top = 0, components = 0;
  std::uint32_t precision = 0, across = 0, down = 0;
  if (!bytes.Matches(start, "\xff\x4f\xff\x51", 4) || !bytes.Big32(start + 8, &gridWidth) ||
      !bytes.Big32(start + 12, &gridHeight) || !bytes.Big32(start + 16, &left) ||
      !bytes.Big32(start + 20, &top) || !bytes.Big16(start + 40, &components) || components == 0 ||
      !bytes.Byte(start + 42, &precision) || !bytes.Byte(start + 43, &across) ||
      !bytes.Byte(start + 44, &down) || across == 0 || down == 0 || left >= gridWidth ||
      top >= gridHeight) {
    return InvalidSize();
  }
  const std::uint32_t width = CeilDivide(gridWidth, across) - CeilDivide(left, across);
  const std::uint32_t height = CeilDivide(gridHeight, down) - CeilDivide(top, down);
  const std::uint32_t sampleBits = (precision & 0x7f) + 1 > 8 ? 16 : 8;
  // One component is grey, three RGB, four and more RGBA; two may be grey
  // and alpha.
  const std::uint32_t least = components == 3 ? 3 : components >= 4 ? 4 : 1;
  const std::uint32_t most = components == 1 ? 1 : components == 3 ? 3 : 4;
  DeclaredSize declared = SizeOf(width, height, least * sampleBits, most * sampleBits);
  declared.workBpp = components * sampleBits;
  return declared;
}
