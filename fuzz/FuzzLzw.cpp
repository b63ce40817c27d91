// libFuzzer harness for the LZW strip encoder: each input is the rows of an
// image, encoded by the project's encoder and by libtiff, strip by strip;
// any difference aborts. The first bytes pick the layout: the depth (grey
// or colour), the width, the rows per strip; the rest are the pixels, as a
// bitmap stores them (bottom-up, colour as B, G, R).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "LibtiffLzw.h"
#include "LzwEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  const std::uint32_t samples = (data[0] & 1) ? 3 : 1;
  // Widths up to 65,536 pixels, rows per strip up to 256.
  const std::uint32_t width = 1 + (std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8);
  std::uint32_t rowsPerStrip = 1 + data[3];
  data += 4;
  size -= 4;
  const std::size_t rowBytes = std::size_t{width} * samples;
  const auto height = static_cast<std::uint32_t>(size / rowBytes);
  if (height == 0) {
    return 0;
  }
  // At most 16 strips, four rounds of the encoder's lanes: libtiff clears a
  // 72 KB table at each strip's start, so thousands of one-row strips would
  // spend each input in memset.
  rowsPerStrip = std::max(rowsPerStrip, (height + 15) / 16);
  // The file's order for libtiff: top row first, R, G, B.
  std::vector<std::uint8_t> rows(rowBytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* line = data + (height - 1 - y) * rowBytes;
    for (std::size_t i = 0; i < rowBytes; ++i) {
      rows[y * rowBytes + i] = samples == 3 ? line[i - i % 3 + 2 - i % 3] : line[i];
    }
  }
  const auto expected = LibtiffLzwStrips(rows.data(), width, height,
                                         static_cast<std::uint16_t>(samples), rowsPerStrip);
  if (expected.empty()) {
    std::abort();
  }
  LzwRowLayout layout;
  layout.width = width;
  layout.samples = samples;
  layout.pitch = -static_cast<std::ptrdiff_t>(rowBytes);
  const std::uint64_t room = LzwEncodedBound(std::uint64_t{rowsPerStrip} * rowBytes);
  std::vector<std::uint8_t> out(room * expected.size());
  std::vector<LzwStrip> strips(expected.size());
  for (std::size_t s = 0; s < strips.size(); ++s) {
    const std::uint32_t first = static_cast<std::uint32_t>(s) * rowsPerStrip;
    strips[s].top = data + (height - 1 - first) * rowBytes;
    strips[s].rows = std::min(rowsPerStrip, height - first);
    strips[s].out = out.data() + s * room;
  }
  static LzwStripEncoder encoder;  // its tables carry over, as in the writer
  encoder.Encode(layout, strips.data(), strips.size());
  for (std::size_t s = 0; s < strips.size(); ++s) {
    const std::vector<std::uint8_t> actual(strips[s].out, strips[s].out + strips[s].encodedBytes);
    if (actual != expected[s]) {
      std::fprintf(stderr, "strip %zu of %zu differs: %zu bytes, libtiff's %zu\n", s, strips.size(),
                   actual.size(), expected[s].size());
      std::abort();
    }
  }
  return 0;
}
