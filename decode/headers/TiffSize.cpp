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

// The integer field types.
constexpr std::uint32_t kByte = 1;
constexpr std::uint32_t kShort = 3;
constexpr std::uint32_t kLong = 4;
constexpr std::uint32_t kSignedByte = 6;
constexpr std::uint32_t kSignedShort = 8;
constexpr std::uint32_t kSignedLong = 9;
constexpr std::uint32_t kIfd = 13;
constexpr std::uint32_t kLong8 = 16;
constexpr std::uint32_t kSignedLong8 = 17;
constexpr std::uint32_t kIfd8 = 18;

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

  // The value of an entry of one number, as libtiff reads a SHORT or LONG
  // field: a count of 1, of any integer type (an unsigned one, or a signed
  // one of no less than 0), within the bits of wanted (2 or 4 bytes). A
  // field of one value a sample may have more, which libtiff takes only
  // when they are all the same: the first then.
  bool Number(std::uint64_t entry, unsigned wanted, bool perSample, std::uint64_t* value) const {
    std::uint64_t type = 0, count = 0;
    const unsigned countBytes = big ? 8 : 4;
    if (!Read(entry + 2, 2, &type) || !Read(entry + 4, countBytes, &count) ||
        (count != 1 && !(perSample && count > 1))) {
      return false;
    }
    unsigned width = 0;
    bool isSigned = false;
    switch (type) {
      case kSignedByte:
        isSigned = true;
        [[fallthrough]];
      case kByte:
        width = 1;
        break;
      case kSignedShort:
        isSigned = true;
        [[fallthrough]];
      case kShort:
        width = 2;
        break;
      case kSignedLong:
        isSigned = true;
        [[fallthrough]];
      case kLong:
      case kIfd:
        width = 4;
        break;
      case kSignedLong8:
        isSigned = true;
        [[fallthrough]];
      case kLong8:
      case kIfd8:
        width = 8;
        break;
      default:
        return false;
    }
    std::uint64_t at = entry + 4 + countBytes;
    if (count > OffsetBytes() / width && !Read(at, OffsetBytes(), &at)) {
      return false;
    }
    std::uint64_t raw = 0;
    if (width == 1) {
      std::uint32_t byte = 0;
      if (!bytes.Byte(at, &byte)) {
        return false;
      }
      raw = byte;
    } else if (!Read(at, width, &raw)) {
      return false;
    }
    const std::uint64_t signBit = std::uint64_t{1} << (8 * width - 1);
    const std::uint64_t most = wanted == 2 ? 0xffff : 0xffffffff;
    if ((isSigned && (raw & signBit) != 0) || raw > most) {
      return false;
    }
    *value = raw;
    return true;
  }
};

}  // namespace

// The first directory's width, length, bits a sample, samples a pixel and
// compression, as libtiff reads them: the first of several entries of a tag
// (it ignores the others), width and length of one number, or no directory
// at all. An entry libtiff would pass over or refuse leaves what it bounds
// (the bits a pixel) at the most the library makes: it makes pictures of up
// to 32 bits a pixel of most, and keeps deeper ones at their bits.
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
  struct Field {
    std::uint32_t tag;
    unsigned bytes;  // of the number libtiff reads
    bool perSample;
    bool seen = false;
    bool read = false;
    std::uint64_t value = 0;
  };
  Field fields[] = {{kImageWidth, 4, false},   {kImageLength, 4, false},
                    {kBitsPerSample, 2, true}, {kSamplesPerPixel, 2, false},
                    {kCompression, 2, true},   {kPhotometric, 2, false},
                    {kSampleFormat, 2, true}};
  const std::uint64_t first = directory + layout.CountBytes();
  for (std::uint64_t entry = 0; entry < entries; ++entry) {
    const std::uint64_t at = first + entry * layout.EntryBytes();
    std::uint64_t tag = 0;
    if (!bytes.Holds(at, layout.EntryBytes()) || !layout.Read(at, 2, &tag)) {
      return InvalidSize();
    }
    for (Field& field : fields) {
      if (field.tag == tag && !field.seen) {
        field.seen = true;
        field.read = layout.Number(at, field.bytes, field.perSample, &field.value);
      }
    }
  }
  const Field& width = fields[0];
  const Field& height = fields[1];
  if (!width.read || !height.read) {
    return InvalidSize();
  }
  // Where libtiff reads none, these are its defaults; where the tool cannot
  // read one, it may be anything.
  auto valueOf = [](const Field& field, std::uint64_t absent) {
    return !field.seen ? absent : field.read ? field.value : UINT64_MAX;
  };
  const std::uint64_t bitsPerSample = valueOf(fields[2], 1);
  const std::uint64_t samples = valueOf(fields[3], 1);
  const std::uint64_t compression = valueOf(fields[4], 1);
  // A photometric libtiff cannot read, it ignores and guesses from the rest.
  const std::uint64_t photometric = fields[5].read ? fields[5].value : 0;
  const std::uint64_t format = valueOf(fields[6], 1);
  const bool known =
      bitsPerSample <= 64 && samples <= 0xffff && compression <= 0xffff && format <= 0xffff;
  const std::uint64_t most = !known || DecodesToFloat(static_cast<std::uint32_t>(compression),
                                                      static_cast<std::uint32_t>(photometric),
                                                      static_cast<std::uint32_t>(format))
                                 ? kMostFloatBpp
                                 : std::max<std::uint64_t>(32, bitsPerSample * samples);
  DeclaredSize declared =
      SizeOf(static_cast<std::uint32_t>(width.value), static_cast<std::uint32_t>(height.value), 1,
             static_cast<std::uint32_t>(std::min<std::uint64_t>(most, kMostFloatBpp)));
  declared.tiffCompression = compression <= 0xffff ? static_cast<std::uint32_t>(compression) : 0;
  return declared;
}
