#include "DeclaredSize.h"
#include "HeaderBytes.h"
#include "JngChunks.h"

namespace {

// JNG's colour types: grey, colour, grey and alpha, colour and alpha.
constexpr std::uint32_t kColourTypes[] = {8, 10, 12, 14};

}  // namespace

// The JHDR chunk comes first: width, height and colour type. The library
// decodes the picture's JPEG stream (its JDAT chunks) at the stream's own
// size and depth, whatever JHDR says, and adds an alpha channel (32 bits a
// pixel) where the file has one.
DeclaredSize ReadJngSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t length = 0, type = 0;
  if (!bytes.Matches(0, "\x8bJNG\r\n\x1a\n", 8) || !bytes.Big32(8, &length) || length != 16 ||
      !bytes.Matches(12, "JHDR", 4) || !bytes.Byte(24, &type)) {
    return InvalidSize();
  }
  bool known = false;
  for (std::uint32_t colour : kColourTypes) {
    known = known || colour == type;
  }
  if (!known) {
    return InvalidSize();
  }
  const std::vector<std::uint8_t> stream = JoinJngChunks(data, size, "JDAT");
  DeclaredSize declared = ReadDeclaredSize(FIF_JPEG, stream.data(), stream.size());
  if (declared.reading == SizeReading::kDeclared) {
    declared.mostBpp = 32;
  }
  return declared;
}
