#include "JpegScans.h"

namespace {

constexpr std::uint8_t kMarker = 0xff;
constexpr std::uint8_t kStartOfImage = 0xd8;
constexpr std::uint8_t kEndOfImage = 0xd9;
constexpr std::uint8_t kStartOfScan = 0xda;

// Markers without a length: the stuffed zero and restarts inside a scan's
// data, and TEM.
bool StandsAlone(std::uint8_t marker) {
  return marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7);
}

}  // namespace

unsigned CountJpegScans(const std::uint8_t* data, std::uint64_t size, unsigned most) {
  if (size < 2 || data[0] != kMarker || data[1] != kStartOfImage) {
    return 0;
  }
  unsigned scans = 0;
  std::uint64_t at = 2;
  // Between segments, and through a scan's entropy-coded data, everything
  // up to the next marker is skipped.
  while (at + 1 < size && scans <= most) {
    if (data[at] != kMarker || data[at + 1] == kMarker) {
      ++at;
      continue;
    }
    const std::uint8_t marker = data[at + 1];
    if (marker == kEndOfImage) {
      break;
    }
    if (StandsAlone(marker)) {
      at += 2;
      continue;
    }
    if (at + 3 >= size) {
      break;
    }
    scans += marker == kStartOfScan ? 1 : 0;
    at += 2 + ((std::uint64_t{data[at + 2]} << 8) | data[at + 3]);
  }
  return scans;
}
