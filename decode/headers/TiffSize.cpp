/*
 * Works out a TIFF's declared size and depth from its header and first directory, without decoding
 * pixels. ReadTiffSize takes the byte order from the first two bytes and the classic or BigTIFF
 * form from the version, and TiffLayout turns both choices into the widths and offsets of the
 * reads that follow. One pass over the directory's entries gathers the tags of interest, with
 * defaults for absent ones. A failed read or an out-of-range value ends in InvalidSize.
 */
#include <algorithm>

#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

constexpr std::uint32_t kImageWidth = 256;
constexpr std::uint32_t kImageLength = 257;
constexpr std::uint32_t kBitsPerSample = 258;
constexpr std::uint32_t kCompression = 259;
constexpr std::uint32_t kPhotometric = 262;
constexpr std::uint32_t kSamplesPerPixel = 277;
constexpr std::uint32_t kSampleFormat = 339;

constexpr std::uint32_t kShort = 3;
constexpr std::uint32_t kLong = 4;
constexpr std::uint32_t kLong8 = 16;

// The library decodes LogLuv pictures, and complex samples, to floating
// point of up to 128 bits a pixel.
constexpr std::uint32_t kMostFloatBpp = 128;
constexpr std::uint32_t kSgiLogCompression = 34676;
constexpr std::uint32_t kSgiLog24Compression = 34677;
constexpr std::uint32_t kLogLPhotometric = 32844;
constexpr std::uint32_t kLogLuvPhotometric = 32845;
constexpr std::uint32_t kComplexIntFormat = 5;
constexpr std::uint32_t kComplexFloatFormat = 6;
// One sign is enough. With these tags absent the caller passes 1, 0 and 1, which give false.
bool DecodesToFloat(std::uint32_t compression, std::uint32_t photometric, std::uint32_t format) {
  return compression == kSgiLogCompression || compression == kSgiLog24Compression ||
         photometric == kLogLPhotometric || photometric == kLogLuvPhotometric ||
         format == kComplexIntFormat || format == kComplexFloatFormat;
}

// The layout of a classic TIFF, or of a BigTIFF (64-bit offsets and counts).
struct TiffLayout {
  HeaderBytes bytes;
  bool bigEndian;
  // Set for good only once the version is read; the three widths below depend on it.
  bool big;

  // Stores to *value even when the read fails, so callers must check the result first.
  bool Read(std::uint64_t at, unsigned width, std::uint64_t* value) const {
    std::uint32_t high = 0, low = 0;
    bool read = false;
    if (width == 2) {
      read = bigEndian ? bytes.Big16(at, &low) : bytes.Little16(at, &low);
    } else if (width == 4) {
      read = bigEndian ? bytes.Big32(at, &low) : bytes.Little32(at, &low);
    } else {
      // The high half comes first in big-endian order and last in little-endian.
      read = bigEndian ? bytes.Big32(at, &high) && bytes.Big32(at + 4, &low)
                       : bytes.Little32(at, &low) && bytes.Little32(at + 4, &high);
    }
    *value = (std::uint64_t{high} << 32) | low;
    return read;
  }
  unsigned OffsetBytes() const { return big ? 8 : 4; }
  unsigned EntryBytes() const { return big ? 20 : 12; }
  unsigned CountBytes() const { return big ? 8 : 2; }

  // The first value of an entry: a SHORT, LONG or LONG8 held in the entry
  // or, when they do not fit there, at the offset it holds.
  bool FirstValue(std::uint64_t entry, std::uint64_t* value) const {
    std::uint64_t type = 0, count = 0;
    const unsigned countBytes = big ? 8 : 4;
    if (!Read(entry + 2, 2, &type) || !Read(entry + 4, countBytes, &count) || count == 0) {
      return false;
    }
    const unsigned width = type == kShort ? 2 : type == kLong ? 4 : type == kLong8 ? 8 : 0;
    if (width == 0) {
      return false;
    }
    std::uint64_t at = entry + 4 + countBytes;
    // Dividing avoids the overflow that multiplying a huge count could cause. In a classic TIFF 4
    // / 2 = 2 SHORTs fit, so the three bit depths of an RGB picture lie at the offset; a LONG8
    // never fits there, as 4 / 8 = 0.
    if (count > OffsetBytes() / width && !Read(at, OffsetBytes(), &at)) {
      return false;
    }
    return Read(at, width, value);
  }
};

}  // namespace

// The first directory's width, length, bits a sample and samples a pixel.
// The library makes pictures of up to 32 bits a pixel of most, and keeps
// deeper ones at their bits.
DeclaredSize ReadTiffSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  const bool bigEndian = bytes.Matches(0, "MM", 2);
  if (!bigEndian && !bytes.Matches(0, "II", 2)) {
    return InvalidSize();
  }
  TiffLayout layout{bytes, bigEndian, false};
  std::uint64_t version = 0;
  if (!layout.Read(2, 2, &version) || (version != 42 && version != 43)) {
    return InvalidSize();
  }
  layout.big = version == 43;
  std::uint64_t directory = 0, entries = 0;
  if (!layout.Read(layout.big ? 8 : 4, layout.OffsetBytes(), &directory) ||
      !layout.Read(directory, layout.CountBytes(), &entries)) {
    return InvalidSize();
  }
  std::uint64_t width = 0, height = 0, bitsPerSample = 1, samples = 1, compression = 1,
                photometric = 0, format = 1;
  const std::uint64_t first = directory + layout.CountBytes();
  for (std::uint64_t entry = 0; entry < entries; ++entry) {
    const std::uint64_t at = first + entry * layout.EntryBytes();
    std::uint64_t tag = 0;
    // This check bounds the loop whatever the entry count claims: a count of 0xffff fails at the
    // first entry past the end.
    if (!bytes.Holds(at, layout.EntryBytes()) || !layout.Read(at, 2, &tag)) {
      return InvalidSize();
    }
    std::uint64_t* field = tag == kImageWidth        ? &width
                           : tag == kImageLength     ? &height
                           : tag == kBitsPerSample   ? &bitsPerSample
                           : tag == kSamplesPerPixel ? &samples
                           : tag == kCompression     ? &compression
                           : tag == kPhotometric     ? &photometric
                           : tag == kSampleFormat    ? &format
                                                     : nullptr;
    // Tags not listed above are skipped whatever their type. A repeated tag overwrites the earlier
    // value.
    if (field && !layout.FirstValue(at, field)) {
      return InvalidSize();
    }
  }
  // Keeps the product below to 64 * 65535 at most, and the narrowing of width and height lossless.
  if (width > UINT32_MAX || height > UINT32_MAX || bitsPerSample > 64 || samples > 0xffff) {
    return InvalidSize();
  }
  // 8 bits of 3 samples make 24, raised to 32; 16 of 4 make 64, kept; 32 of 8 make 256, cut to
  // 128.
  const std::uint64_t stored = bitsPerSample * samples;
  const std::uint64_t most =
      DecodesToFloat(static_cast<std::uint32_t>(compression),
                     static_cast<std::uint32_t>(photometric), static_cast<std::uint32_t>(format))
          ? kMostFloatBpp
          : std::max<std::uint64_t>(32, stored);
  return SizeOf(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(most, kMostFloatBpp)));
}
