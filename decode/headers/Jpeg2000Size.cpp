#include <algorithm>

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

// A component's precision, subsampling across and down, from its 3 bytes in
// SIZ.
struct Component {
  std::uint32_t precision = 0, across = 0, down = 0;
};

bool ReadComponent(const HeaderBytes& bytes, std::uint64_t at, Component* component) {
  std::uint32_t sample = 0;
  if (!bytes.Byte(at, &sample) || !bytes.Byte(at + 1, &component->across) ||
      !bytes.Byte(at + 2, &component->down) || component->across == 0 || component->down == 0) {
    return false;
  }
  component->precision = (sample & 0x7f) + 1;
  return true;
}

std::uint32_t SampleBits(const Component& component) { return component.precision > 8 ? 16 : 8; }

}  // namespace

// The codestream starts with SOC and SIZ: its length, capabilities, the
// reference grid's width and height and the picture's offset in it, the
// tiles, then the components, each with its precision and subsampling. The
// library's picture has component 0's size (openjpeg gives the header's
// size and the decoded one by two roundings, either of which may be the
// larger) at 8 bits a component (16 past 8 bits of precision). It takes 1,
// 3 or 4 components of the same precision and subsampling for grey, RGB or
// RGBA, and loads only the first of any others, as grey. The decoder works
// through every component, each at its own subsampling.
DeclaredSize ReadJpeg2000Size(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  const std::uint64_t start = CodestreamStart(bytes);
  std::uint32_t gridWidth = 0, gridHeight = 0, left = 0, top = 0, components = 0;
  Component first;
  if (!bytes.Matches(start, "\xff\x4f\xff\x51", 4) || !bytes.Big32(start + 8, &gridWidth) ||
      !bytes.Big32(start + 12, &gridHeight) || !bytes.Big32(start + 16, &left) ||
      !bytes.Big32(start + 20, &top) || !bytes.Big16(start + 40, &components) || components == 0 ||
      !ReadComponent(bytes, start + 42, &first) || left >= gridWidth || top >= gridHeight) {
    return InvalidSize();
  }
  bool alike = true;
  std::uint64_t workBits = 0;
  for (std::uint32_t index = 0; index < components; ++index) {
    Component component;
    if (!ReadComponent(bytes, start + 42 + 3 * std::uint64_t{index}, &component)) {
      return InvalidSize();
    }
    alike = alike && component.precision == first.precision && component.across == first.across &&
            component.down == first.down;
    // Its samples for each of component 0's, rounded up.
    const std::uint64_t area = std::uint64_t{component.across} * component.down;
    const std::uint64_t firstArea = std::uint64_t{first.across} * first.down;
    workBits += (SampleBits(component) * firstArea + area - 1) / area;
  }
  const std::uint32_t width =
      std::max(CeilDivide(gridWidth, first.across) - CeilDivide(left, first.across),
               CeilDivide(gridWidth - left, first.across));
  const std::uint32_t height =
      std::max(CeilDivide(gridHeight, first.down) - CeilDivide(top, first.down),
               CeilDivide(gridHeight - top, first.down));
  const bool whole = alike && (components == 1 || components == 3 || components == 4);
  const std::uint32_t bpp = (whole ? components : 1) * SampleBits(first);
  DeclaredSize declared = SizeOf(width, height, bpp, bpp);
  declared.workBpp = static_cast<std::uint32_t>(std::min<std::uint64_t>(workBits, UINT32_MAX));
  return declared;
}
