// libFuzzer harness for the ratio's reading and the destination's size
// (DestinationSize.h): the first 12 bytes are the source's width, height and
// bits per pixel (little-endian), the rest the ratio's text. A size that is
// accepted must be the truncated product, each side from 1 to INT_MAX, its
// row's bits fewer than 2^32.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DestinationSize.h"

namespace {

unsigned Read32(const std::uint8_t* bytes) {
  return static_cast<unsigned>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
         static_cast<unsigned>(bytes[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The lines printed are not what is checked here.
  if (!std::freopen("/dev/null", "w", stdout)) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) {
    return 0;
  }
  const unsigned width = Read32(data);
  const unsigned height = Read32(data + 4);
  const unsigned bpp = Read32(data + 8);
  const std::string text(reinterpret_cast<const char*>(data + 12), size - 12);
  double ratio = 0;
  if (!ReadRatio(text.c_str(), &ratio)) {
    return 0;
  }
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    std::abort();
  }
  unsigned newWidth = 0;
  unsigned newHeight = 0;
  if (!ComputeDestinationSize(width, height, bpp, ratio, text.c_str(), &newWidth, &newHeight)) {
    return 0;
  }
  if (newWidth < 1 || newWidth > INT_MAX || newHeight < 1 || newHeight > INT_MAX ||
      std::uint64_t{newWidth} * bpp >= std::uint64_t{1} << 32 ||
      newWidth != std::trunc(static_cast<double>(width) * ratio) ||
      newHeight != std::trunc(static_cast<double>(height) * ratio)) {
    std::abort();
  }
  return 0;
}
