#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

constexpr std::uint64_t kFirstChunk = 12;  // after "RIFF", its length and "WEBP"
constexpr std::uint32_t kAnimation = 0x02;

std::uint32_t Little24(const HeaderBytes& bytes, std::uint64_t at, bool* read) {
  std::uint32_t low = 0, high = 0;
  *read = *read && bytes.Little16(at, &low) && bytes.Byte(at + 2, &high);
  return low | (high << 16);
}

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

// The first frame of an animation, in the first ANMF chunk after the VP8X
// one: its offset (6 bytes), then 24 bits each of width - 1 and height - 1.
DeclaredSize ReadFirstFrame(const HeaderBytes& bytes, std::uint64_t at) {
  std::uint32_t length = 0;
  while (bytes.Little32(at + 4, &length) && !bytes.Matches(at, "ANMF", 4)) {
    at += 8 + std::uint64_t{length} + (length & 1);
  }
  bool read = bytes.Matches(at, "ANMF", 4);
  const std::uint32_t width = Little24(bytes, at + 14, &read) + 1;
  const std::uint32_t height = Little24(bytes, at + 17, &read) + 1;
  return read ? SizeOf(width, height, 24, 32) : InvalidSize();
}

}  // namespace

// The RIFF container's first chunk: a lossy (VP8) or lossless (VP8L)
// bitstream, or the extended header (VP8X) with the canvas size, 24 bits
// each of width - 1 and height - 1, which a still picture fills. The library
// makes 24 or 32 bits a pixel.
DeclaredSize ReadWebpSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t length = 0;
  if (!bytes.Matches(0, "RIFF", 4) || !bytes.Matches(8, "WEBP", 4) ||
      !bytes.Little32(kFirstChunk + 4, &length)) {
    return InvalidSize();
  }
  const std::uint64_t payload = kFirstChunk + 8;
  if (bytes.Matches(kFirstChunk, "VP8 ", 4)) {
    return ReadLossy(bytes, payload);
  }
  if (bytes.Matches(kFirstChunk, "VP8L", 4)) {
    return ReadLossless(bytes, payload);
  }
  std::uint32_t flags = 0;
  if (!bytes.Matches(kFirstChunk, "VP8X", 4) || !bytes.Byte(payload, &flags)) {
    return InvalidSize();
  }
  if ((flags & kAnimation) != 0) {
    return ReadFirstFrame(bytes, payload + std::uint64_t{length} + (length & 1));
  }
  bool read = true;
  const std::uint32_t width = Little24(bytes, payload + 4, &read) + 1;
  const std::uint32_t height = Little24(bytes, payload + 7, &read) + 1;
  return read ? SizeOf(width, height, 24, 32) : InvalidSize();
}
