/*
 * Sizes bitmap rows and whole bitmaps in 64-bit arithmetic, rejecting oversized inputs before
 * multiplying them.
 */
#include "BitmapLayout.h"

#include <cstdint>

namespace {

constexpr std::uint64_t kMaxRowBits = UINT32_MAX;

}  // namespace

// Rounds up to whole 32-bit words: 72 bits give 103 / 32 = 3 words, 12 bytes.
std::uint64_t PitchOfRowBits(std::uint64_t bits) { return (bits + 31) / 32 * 4; }

std::uint64_t RowBytes(std::uint64_t width, std::uint64_t bpp) {
  if (width > UINT32_MAX || bpp > 256) {
    return 0;
  }
  const std::uint64_t bits = width * bpp;  // below 2^32 x 2^8: no overflow
  return bits > kMaxRowBits ? 0 : PitchOfRowBits(bits);
}

std::uint64_t DeclaredBitmapBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
  if (width > UINT32_MAX || height > UINT32_MAX || bpp > 256) {
    return UINT64_MAX;
  }
  const std::uint64_t rowBytes = PitchOfRowBits(width * bpp);  // below 2^40
  // Dividing first detects overflow; the zero test keeps the division defined.
  return height != 0 && rowBytes > UINT64_MAX / height ? UINT64_MAX : rowBytes * height;
}
