#include "JpegMarkers.h"

#include "HeaderBytes.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kMarker = 0xff;
constexpr std::uint8_t kStartOfImage = 0xd8;
constexpr std::uint8_t kEndOfImage = 0xd9;
constexpr std::uint8_t kStartOfScan = 0xda;

// Markers libjpeg reads without a length: the stuffed zero and restarts
// inside a scan's data, TEM, and those it does not know (0x02 to 0xbf, DHP,
// EXP and JPG0 to JPG13), which it reports and, as the library lets it, steps
// over alone, looking for the next marker from the byte after.
bool StandsAlone(std::uint8_t marker) {
  return marker <= 0xbf || (marker >= 0xd0 && marker <= 0xd7) || marker == 0xde || marker == 0xdf ||
         (marker >= 0xf0 && marker <= 0xfd);
}

// Calls visit(marker, at) for each segment with a length (its marker at at),
// in file order, until it returns false, the end-of-image marker or the end
// of the data. Between
// segments, and through a scan's entropy-coded data, everything up to the
// next marker is skipped.
template <typename Visit>
void WalkSegments(const std::uint8_t* data, std::uint64_t size, Visit visit) {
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
    if (at + 3 >= size || !visit(marker, at)) {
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

constexpr std::uint8_t kApp0 = 0xe0;
constexpr std::uint8_t kApp1 = 0xe1;

// An Exif block is a TIFF file whose second directory describes the
// thumbnail: tags 0x201 and 0x202 give where its JPEG data starts in the
// block and how long it is.
bool FindExifThumbnail(const HeaderBytes& tiff, EmbeddedJpeg* thumbnail) {
  const bool big = tiff.Matches(0, "MM", 2);
  if (!big && !tiff.Matches(0, "II", 2)) {
    return false;
  }
  auto read16 = [&](std::uint64_t at, std::uint32_t* value) {
    return big ? tiff.Big16(at, value) : tiff.Little16(at, value);
  };
  auto read32 = [&](std::uint64_t at, std::uint32_t* value) {
    return big ? tiff.Big32(at, value) : tiff.Little32(at, value);
  };
  std::uint32_t first = 0, entries = 0, second = 0;
  if (!read32(4, &first) || !read16(first, &entries) ||
      !read32(std::uint64_t{first} + 2 + 12 * std::uint64_t{entries}, &second) || second == 0 ||
      !read16(second, &entries)) {
    return false;
  }
  std::uint32_t offset = 0, bytes = 0;
  for (std::uint32_t entry = 0; entry < entries; ++entry) {
    const std::uint64_t at = std::uint64_t{second} + 2 + 12 * std::uint64_t{entry};
    std::uint32_t tag = 0, value = 0;
    if (!read16(at, &tag) || !read32(at + 8, &value)) {
      return false;
    }
    offset = tag == 0x201 ? value : offset;
    bytes = tag == 0x202 ? value : bytes;
  }
  if (offset == 0 || bytes == 0 || !tiff.Holds(offset, bytes)) {
    return false;
  }
  *thumbnail = EmbeddedJpeg{offset, bytes};
  return true;
}

}  // namespace

unsigned CountJpegScans(const std::uint8_t* data, std::uint64_t size, unsigned most) {
  unsigned scans = 0;
  WalkSegments(data, size, [&scans, most](std::uint8_t marker, std::uint64_t) {
    scans += marker == kStartOfScan ? 1 : 0;
    return scans <= most;
  });
  return scans;
}

bool IsArithmeticCodedJpeg(const std::uint8_t* data, std::uint64_t size) {
  bool arithmetic = false;
  WalkSegments(data, size, [&arithmetic](std::uint8_t marker, std::uint64_t) {
    arithmetic = StartsFrame(marker) && marker >= 0xc9;
    return !StartsFrame(marker) && marker != kStartOfScan;
  });
  return arithmetic;
}

JpegFrame ReadJpegFrame(const std::uint8_t* data, std::uint64_t size) {
  JpegFrame frame;
  const HeaderBytes bytes{data, size};
  WalkSegments(data, size, [&](std::uint8_t marker, std::uint64_t at) {
    if (marker == kStartOfScan) {
      return false;
    }
    if (!StartsFrame(marker)) {
      return true;
    }
    // The frame header: length, sample precision, lines, samples a line,
    // components.
    std::uint32_t height = 0, width = 0, components = 0;
    if (bytes.Big16(at + 5, &height) && bytes.Big16(at + 7, &width) &&
        bytes.Byte(at + 9, &components)) {
      frame = JpegFrame{true, marker, width, height, components};
    }
    return false;
  });
  return frame;
}

std::vector<EmbeddedJpeg> FindJpegThumbnails(const std::uint8_t* data, std::uint64_t size) {
  std::vector<EmbeddedJpeg> thumbnails;
  const HeaderBytes bytes{data, size};
  WalkSegments(data, size, [&](std::uint8_t marker, std::uint64_t at) {
    std::uint32_t length = 0;
    if (marker == kStartOfScan || !bytes.Big16(at + 2, &length) || length < 2) {
      return marker != kStartOfScan;
    }
    const std::uint64_t begin = at + 4;
    const std::uint64_t end = std::min<std::uint64_t>(size, at + 2 + length);
    const HeaderBytes segment{data + begin, end - begin};
    if (marker == kApp0 && segment.Matches(0, "JFXX\0\x10", 6)) {
      thumbnails.push_back({begin + 6, segment.size - 6});
    } else if (marker == kApp1 && segment.Matches(0, "Exif\0\0", 6)) {
      const HeaderBytes tiff{segment.data + 6, segment.size - 6};
      EmbeddedJpeg exif{};
      if (FindExifThumbnail(tiff, &exif)) {
        thumbnails.push_back({begin + 6 + exif.offset, exif.size});
      }
    }
    return true;
  });
  return thumbnails;
}
