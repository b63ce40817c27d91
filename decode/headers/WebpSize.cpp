#include <algorithm>

#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

constexpr std::uint64_t kFirstChunk = 12;  // after "RIFF", its length and "WEBP"

// A lossy bitstream: a key frame's 3-byte tag, its start code, then 14-bit
// width and height (the top 2 bits of each scale the picture on display).
DeclaredSize ReadLossy(const HeaderBytes& bytes, std::uint64_t at) {
  std::uint32_t tag = 0, width = 0, height = 0;
  if (!bytes.Byte(at, &tag) || (tag & 1) != 0 || !bytes.Matches(at + 3, "\x9d\x01\x2a", 3) ||
      !bytes.Little16(at + 6, &width) || !bytes.Little16(at + 8, &height)) {
    return InvalidSize();
  }
  return SizeOf(width & 0x3fff, height & 0x3fff, 24, 32);
}

// A lossless bitstream: the byte 0x2f, then 14 bits of width - 1 and 14 of
// height - 1.
DeclaredSize ReadLossless(const HeaderBytes& bytes, std::uint64_t at) {
  std::uint32_t bits = 0;
  if (!bytes.Matches(at, "\x2f", 1) || !bytes.Little32(at + 1, &bits)) {
    return InvalidSize();
  }
  return SizeOf((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1, 24, 32);
}

// The first bitstream (VP8 or VP8L chunk) among the chunks from at on, as
// libwebp's mux finds the image of a still picture or of a frame; an ANMF
// chunk (an animation's frame) holds its own chunks after 16 bytes of
// offset, size and timing, and the first stands for the picture.
DeclaredSize ReadFirstBitstream(const HeaderBytes& bytes, std::uint64_t at, bool inFrame) {
  std::uint32_t length = 0;
  while (bytes.Little32(at + 4, &length)) {
    if (bytes.Matches(at, "VP8 ", 4)) {
      return ReadLossy(bytes, at + 8);
    }
    if (bytes.Matches(at, "VP8L", 4)) {
      return ReadLossless(bytes, at + 8);
    }
    if (!inFrame && bytes.Matches(at, "ANMF", 4)) {
      const HeaderBytes frame{bytes.data, std::min(bytes.size, at + 8 + std::uint64_t{length})};
      return ReadFirstBitstream(frame, at + 8 + 16, true);
    }
    at += 8 + std::uint64_t{length} + (length & 1);
  }
  return InvalidSize();
}

}  // namespace

// The RIFF container's first chunk: a lossy (VP8) or lossless (VP8L)
// bitstream, or the extended header (VP8X), after which come the chunks of
// a still picture or of an animation's frames. The library decodes the
// first bitstream at its own size, whatever the canvas or the frame says,
// to 24 or 32 bits a pixel.
DeclaredSize ReadWebpSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  if (!bytes.Matches(0, "RIFF", 4) || !bytes.Matches(8, "WEBP", 4)) {
    return InvalidSize();
  }
  return ReadFirstBitstream(bytes, kFirstChunk, false);
}
