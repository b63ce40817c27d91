#include "PngRowsInOrder.h"

#include "HeaderBytes.h"

bool PngRowsInOrder(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t depth = 0, type = 0, interlace = 0;
  if (!bytes.Matches(0, "\x89PNG\r\n\x1a\n", 8) || !bytes.Matches(12, "IHDR", 4) ||
      !bytes.Byte(24, &depth) || !bytes.Byte(25, &type) || !bytes.Byte(28, &interlace) ||
      depth != 8 || (type != 0 && type != 2) || interlace != 0) {
    return false;
  }
  // The chunks before the first IDAT: a transparency chunk may give the
  // bitmap an alpha channel, which the tool does not take.
  for (std::uint64_t at = 33;;) {
    std::uint32_t length = 0;
    if (!bytes.Big32(at, &length) || !bytes.Holds(at + 4, 4)) {
      return false;
    }
    if (bytes.Matches(at + 4, "IDAT", 4)) {
      return true;
    }
    if (bytes.Matches(at + 4, "tRNS", 4)) {
      return false;
    }
    at += std::uint64_t{length} + 12;
  }
}
