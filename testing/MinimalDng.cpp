#include "MinimalDng.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace {

// TIFF field types.
constexpr std::uint16_t kByte = 1;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kSignedRational = 10;

struct Field {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;  // little-endian
};

template <typename Number>
std::vector<std::uint8_t> LittleEndian(std::initializer_list<Number> numbers) {
  std::vector<std::uint8_t> bytes;
  for (Number number : numbers) {
    for (std::size_t i = 0; i < sizeof number; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(number) >> (8 * i)));
    }
  }
  return bytes;
}

Field Text(std::uint16_t tag, const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return {tag, kAscii, static_cast<std::uint32_t>(bytes.size()), bytes};
}

void Append(std::vector<std::uint8_t>* file, const std::vector<std::uint8_t>& bytes) {
  file->insert(file->end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::uint8_t> MakeMinimalDng(std::uint32_t side, unsigned seed) {
  std::vector<Field> fields = {
      {254, kLong, 1, LittleEndian<std::uint32_t>({0})},
      {256, kLong, 1, LittleEndian<std::uint32_t>({side})},
      {257, kLong, 1, LittleEndian<std::uint32_t>({side})},
      {258, kShort, 1, LittleEndian<std::uint16_t>({16})},
      {259, kShort, 1, LittleEndian<std::uint16_t>({1})},
      {262, kShort, 1, LittleEndian<std::uint16_t>({32803})},  // a colour filter array
      Text(271, "Canon"),
      Text(272, "Test"),
      {273, kLong, 1, {}},  // the strip's offset, set below
      {277, kShort, 1, LittleEndian<std::uint16_t>({1})},
      {278, kLong, 1, LittleEndian<std::uint32_t>({side})},
      {279, kLong, 1, LittleEndian<std::uint32_t>({side * side * 2})},
      {284, kShort, 1, LittleEndian<std::uint16_t>({1})},
      {33421, kShort, 2, LittleEndian<std::uint16_t>({2, 2})},
      {33422, kByte, 4, {0, 1, 1, 2}},
      {50706, kByte, 4, {1, 4, 0, 0}},
      Text(50708, "Test"),
      {50717, kLong, 1, LittleEndian<std::uint32_t>({65535})},
      {50721, kSignedRational, 9,
       LittleEndian<std::int32_t>({10000, 10000, 0, 10000, 0, 10000, 0, 10000, 10000, 10000, 0,
                                   10000, 0, 10000, 0, 10000, 10000, 10000})},
      {50778, kShort, 1, LittleEndian<std::uint16_t>({21})},
  };
  // The header, one directory, the values too large for it, the strip.
  const std::uint32_t directoryBytes = 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
  std::uint32_t valuesBytes = 0;
  for (const Field& field : fields) {
    const std::size_t bytes = field.tag == 273 ? 4 : field.value.size();
    valuesBytes += bytes > 4 ? static_cast<std::uint32_t>((bytes + 1) / 2 * 2) : 0;
  }
  const std::uint32_t stripOffset = 8 + directoryBytes + valuesBytes;
  std::vector<std::uint8_t> file = {'I', 'I', 42, 0};
  Append(&file, LittleEndian<std::uint32_t>({8}));
  Append(&file, LittleEndian<std::uint16_t>({static_cast<std::uint16_t>(fields.size())}));
  std::vector<std::uint8_t> values;
  for (Field& field : fields) {
    if (field.tag == 273) {
      field.value = LittleEndian<std::uint32_t>({stripOffset});
    }
    Append(&file, LittleEndian<std::uint16_t>({field.tag, field.type}));
    Append(&file, LittleEndian<std::uint32_t>({field.count}));
    if (field.value.size() <= 4) {
      std::vector<std::uint8_t> inPlace = field.value;
      inPlace.resize(4, 0);
      Append(&file, inPlace);
    } else {
      Append(&file, LittleEndian<std::uint32_t>(
                        {8 + directoryBytes + static_cast<std::uint32_t>(values.size())}));
      Append(&values, field.value);
      values.resize((values.size() + 1) / 2 * 2, 0);
    }
  }
  Append(&file, LittleEndian<std::uint32_t>({0}));
  Append(&file, values);
  std::mt19937 random(seed);
  for (std::uint64_t i = 0; i < std::uint64_t{side} * side * 2; ++i) {
    file.push_back(static_cast<std::uint8_t>(random()));
  }
  return file;
}
