#include "JpegMarkers.h"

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

// Calls visit(marker) for each segment with a length, in file order, until
// it returns false, the end-of-image marker or the end of the data. Between
// segments, and through a scan's entropy-coded data, everything up to the
// next marker is skipped.
template <typename Visit>
void WalkSegments(const std::uint8_t *data, std::uint64_t size, Visit visit) {
  if (size < 2 || data[0] != kMarker || data[1] != kStartOfImage) {
    return;
  }
  std::uint64_t at = 2;
  while (at + 1 < size) {
    if (data[at] != kMarker || data[at + 1] == kMarker) {
      ++at;
      continue;
    }
    const std::uint8_t marker = data[at + 1];
    if (marker == kEndOfImage) {
      return;
    }
    if (StandsAlone(marker)) {
      at += 2;
      continue;
    }
    if (at + 3 >= size || !visit(marker)) {
      return;
    }
    at += 2 + ((std::uint64_t{data[at + 2]} << 8) | data[at + 3]);
  }
}

// Start-of-frame markers: 0xc0 to 0xcf but for DHT (0xc4), JPG (0xc8) and
// DAC (0xcc); those of 0xc9 and above code arithmetically.
bool StartsFrame(std::uint8_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

}  // namespace

unsigned CountJpegScans(const std::uint8_t *data, std::uint64_t size, unsigned most) {
  unsigned scans = 0;
  WalkSegments(data, size, [&scans, most](std::uint8_t marker) {
    scans += marker == kStartOfScan ? 1 : 0;
    return scans <= most;
  });
  return scans;
}

bool IsArithmeticCodedJpeg(const std::uint8_t *data, std::uint64_t size) {
  bool arithmetic = false;
  WalkSegments(data, size, [&arithmetic](std::uint8_t marker) {
    arithmetic = StartsFrame(marker) && marker >= 0xc9;
    return !StartsFrame(marker) && marker != kStartOfScan;
  });
  return arithmetic;
}
