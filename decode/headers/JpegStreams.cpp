#include "JpegStreams.h"

#include <vector>

#include "HeaderBytes.h"
#include "JngChunks.h"
#include "JpegMarkers.h"

namespace {

// A real JPEG's thumbnail has no thumbnail of its own, or one at most.
constexpr unsigned kMostNesting = 4;

bool HasTooManyScans(const std::uint8_t* data, std::uint64_t size, unsigned nesting);

bool ThumbnailHasTooManyScans(const std::uint8_t* data, std::uint64_t size, unsigned nesting) {
  const std::vector<EmbeddedJpeg> thumbnails = FindJpegThumbnails(data, size);
  if (!thumbnails.empty() && nesting == kMostNesting) {
    return true;
  }
  for (const EmbeddedJpeg& thumbnail : thumbnails) {
    if (HasTooManyScans(data + thumbnail.offset, thumbnail.size, nesting + 1)) {
      return true;
    }
  }
  return false;
}

bool HasTooManyScans(const std::uint8_t* data, std::uint64_t size, unsigned nesting) {
  return CountJpegScans(data, size, kMostJpegScans) > kMostJpegScans ||
         ThumbnailHasTooManyScans(data, size, nesting);
}

bool JngHasTooManyScans(const std::uint8_t* data, std::uint64_t size) {
  for (const char* type : {"JDAT", "JDAA"}) {
    const std::vector<std::uint8_t> stream = JoinJngChunks(data, size, type);
    if (HasTooManyScans(stream.data(), stream.size(), 0)) {
      return true;
    }
  }
  return false;
}

// A PSD's header (26 bytes), its colour mode data and its image resources,
// each section after its 32-bit length. A resource is a signature, an ID, a
// name (a length byte and its text, padded to an even length), and its
// 32-bit length and data, padded to even. The thumbnail resources (1033,
// 1036) hold 28 bytes of description, then a JFIF file.
bool PsdHasTooManyScans(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t modeBytes = 0, resourceBytes = 0;
  if (!bytes.Matches(0, "8BPS", 4) || !bytes.Big32(26, &modeBytes) ||
      !bytes.Big32(30 + std::uint64_t{modeBytes}, &resourceBytes)) {
    return false;
  }
  std::uint64_t at = 34 + std::uint64_t{modeBytes};
  const std::uint64_t end = at + resourceBytes;
  std::uint32_t id = 0, nameBytes = 0, length = 0;
  while (at < end && bytes.Big16(at + 4, &id) && bytes.Byte(at + 6, &nameBytes)) {
    const std::uint64_t lengthAt = at + 6 + ((nameBytes + 2) & ~1u);
    if (!bytes.Big32(lengthAt, &length) || !bytes.Holds(lengthAt + 4, length)) {
      return false;
    }
    if ((id == 1033 || id == 1036) && length > 28 &&
        HasTooManyScans(data + lengthAt + 4 + 28, length - 28, 0)) {
      return true;
    }
    at = lengthAt + 4 + length + (length & 1);
  }
  return false;
}

}  // namespace

bool EmbedsJpegOfTooManyScans(FREE_IMAGE_FORMAT fif, const std::uint8_t* data, std::uint64_t size) {
  switch (fif) {
    case FIF_JPEG:
      return ThumbnailHasTooManyScans(data, size, 0);
    case FIF_JNG:
    case FIF_MNG:
      return JngHasTooManyScans(data, size);
    case FIF_PSD:
      return PsdHasTooManyScans(data, size);
    default:
      return false;
  }
}
