#include "JpegCarriers.h"

namespace {

void Append16(Bytes* bytes, std::uint32_t value) {
  bytes->push_back(static_cast<std::uint8_t>(value >> 8));
  bytes->push_back(static_cast<std::uint8_t>(value));
}

void Append32(Bytes* bytes, std::uint32_t value) {
  Append16(bytes, value >> 16);
  Append16(bytes, value & 0xffff);
}

void AppendLittle16(Bytes* bytes, std::uint32_t value) {
  bytes->push_back(static_cast<std::uint8_t>(value));
  bytes->push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendLittle32(Bytes* bytes, std::uint32_t value) {
  AppendLittle16(bytes, value & 0xffff);
  AppendLittle16(bytes, value >> 16);
}

void Append(Bytes* bytes, const Bytes& more) {
  bytes->insert(bytes->end(), more.begin(), more.end());
}

// Byte by byte: GCC 12 takes a range insert into an empty vector for an
// overflow (-Wstringop-overflow) where there is none.
void Append(Bytes* bytes, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    bytes->push_back(static_cast<std::uint8_t>(text[i]));
  }
}

// picture with segment (marker and contents) inserted after its start.
Bytes WithSegment(const Bytes& picture, std::uint8_t marker, const Bytes& contents) {
  if (picture.size() < 2 || contents.size() + 2 > 0xffff) {
    return {};
  }
  Bytes file(picture.begin(), picture.begin() + 2);
  file.push_back(0xff);
  file.push_back(marker);
  Append16(&file, static_cast<std::uint32_t>(contents.size() + 2));
  Append(&file, contents);
  file.insert(file.end(), picture.begin() + 2, picture.end());
  return file;
}

// PNG's and JNG's chunk checksum: CRC-32 of type and data.
std::uint32_t ChunkCrc(const Bytes& typeAndData) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t byte : typeAndData) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return crc ^ 0xffffffffu;
}

void AppendChunk(Bytes* file, const char* type, const Bytes& data) {
  Append32(file, static_cast<std::uint32_t>(data.size()));
  Bytes typeAndData(type, type + 4);
  Append(&typeAndData, data);
  Append(file, typeAndData);
  Append32(file, ChunkCrc(typeAndData));
}

}  // namespace

Bytes JpegWithJfxxThumbnail(const Bytes& picture, const Bytes& thumbnail) {
  Bytes contents;
  Append(&contents, "JFXX\0\x10", 6);
  Append(&contents, thumbnail);
  return WithSegment(picture, 0xe0, contents);
}

Bytes JpegWithExifThumbnail(const Bytes& picture, const Bytes& thumbnail) {
  // A big-endian TIFF: its header, an empty first directory, then the
  // second, of two entries, and the thumbnail after it.
  Bytes contents;
  Append(&contents, "Exif\0\0", 6);
  Append(&contents, "MM\0*", 4);
  Append32(&contents, 8);
  Append16(&contents, 0);
  Append32(&contents, 14);  // the second directory
  Append16(&contents, 2);
  const std::uint32_t thumbnailAt = 14 + 2 + 2 * 12 + 4;
  for (const auto& [tag, value] : {std::pair<std::uint32_t, std::uint32_t>{0x201, thumbnailAt},
                                   {0x202, static_cast<std::uint32_t>(thumbnail.size())}}) {
    Append16(&contents, tag);
    Append16(&contents, 4);  // LONG
    Append32(&contents, 1);
    Append32(&contents, value);
  }
  Append32(&contents, 0);
  Append(&contents, thumbnail);
  return WithSegment(picture, 0xe1, contents);
}

Bytes JngOf(const Bytes& jpeg, std::uint32_t width, std::uint32_t height) {
  Bytes file;
  Append(&file, "\x8bJNG\r\n\x1a\n", 8);
  Bytes header;
  Append32(&header, width);
  Append32(&header, height);
  // Colour, 8 bits a sample, Huffman, sequential; no alpha.
  for (std::uint8_t field : {10, 8, 8, 0, 0, 0, 0, 0}) {
    header.push_back(field);
  }
  AppendChunk(&file, "JHDR", header);
  AppendChunk(&file, "JDAT", jpeg);
  AppendChunk(&file, "IEND", {});
  return file;
}

Bytes PsdWithThumbnail(std::uint32_t width, std::uint32_t height, const Bytes& thumbnail) {
  Bytes resource;
  Append(&resource, "8BIM", 4);
  Append16(&resource, 1036);
  Append16(&resource, 0);  // no name, padded
  Append32(&resource, static_cast<std::uint32_t>(28 + thumbnail.size()));
  // JFIF, width, height, bytes a row, total bytes, compressed bytes, bits a
  // pixel, planes.
  const std::uint32_t rowBytes = (width * 24 + 31) / 32 * 4;
  for (std::uint32_t field : {1u, width, height, rowBytes, rowBytes * height,
                              static_cast<std::uint32_t>(thumbnail.size())}) {
    Append32(&resource, field);
  }
  Append16(&resource, 24);
  Append16(&resource, 1);
  Append(&resource, thumbnail);
  if (resource.size() % 2 != 0) {
    resource.push_back(0);
  }
  // The header: signature, version 1, 6 reserved bytes, 3 channels, height,
  // width, 8 bits a channel, RGB; no colour mode data; the resources; no
  // layers; then the picture, stored, channel after channel.
  Bytes file;
  Append(&file, "8BPS\0\1\0\0\0\0\0\0\0\3", 14);
  Append32(&file, height);
  Append32(&file, width);
  Append16(&file, 8);
  Append16(&file, 3);
  Append32(&file, 0);
  Append32(&file, static_cast<std::uint32_t>(resource.size()));
  Append(&file, resource);
  Append32(&file, 0);
  Append16(&file, 0);
  file.resize(file.size() + std::size_t{3} * width * height, 0x80);
  return file;
}

Bytes TiffWithJpegStrip(const Bytes& jpeg, std::uint32_t width, std::uint32_t height) {
  struct Entry {
    std::uint32_t tag, type, count, value;
  };
  constexpr std::uint32_t kShort = 3, kLong = 4;
  constexpr std::uint32_t kEntries = 10;
  const std::uint32_t bitsAt = 8 + 2 + 12 * kEntries + 4;
  const std::uint32_t stripAt = bitsAt + 6;
  const Entry entries[kEntries] = {
      {256, kLong, 1, width},
      {257, kLong, 1, height},
      {258, kShort, 3, bitsAt},
      {259, kShort, 1, 7},  // JPEG
      {262, kShort, 1, 6},
      {273, kLong, 1, stripAt},  // YCbCr
      {277, kShort, 1, 3},
      {278, kLong, 1, height},
      {279, kLong, 1, static_cast<std::uint32_t>(jpeg.size())},
      {284, kShort, 1, 1},
  };
  Bytes file;
  Append(&file, "II*\0", 4);
  AppendLittle32(&file, 8);
  AppendLittle16(&file, kEntries);
  for (const Entry& entry : entries) {
    AppendLittle16(&file, entry.tag);
    AppendLittle16(&file, entry.type);
    AppendLittle32(&file, entry.count);
    if (entry.type == kShort && entry.count == 1) {
      AppendLittle16(&file, entry.value);
      AppendLittle16(&file, 0);
    } else {
      AppendLittle32(&file, entry.value);
    }
  }
  AppendLittle32(&file, 0);
  for (int sample = 0; sample < 3; ++sample) {
    AppendLittle16(&file, 8);
  }
  Append(&file, jpeg);
  return file;
}
