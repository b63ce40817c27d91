#pragma once

#include <cstdint>

// Reads of fixed-size fields from a file's bytes that can neither run past
// their end nor overflow: each says whether the field lies wholly within.
struct HeaderBytes {
  const std::uint8_t* data;
  std::uint64_t size;

  bool Holds(std::uint64_t at, std::uint64_t bytes) const {
    return at <= size && bytes <= size - at;
  }
  bool Byte(std::uint64_t at, std::uint32_t* value) const {
    if (!Holds(at, 1)) {
      return false;
    }
    *value = data[at];
    return true;
  }
  bool Little16(std::uint64_t at, std::uint32_t* value) const { return Read(at, 2, false, value); }
  bool Little32(std::uint64_t at, std::uint32_t* value) const { return Read(at, 4, false, value); }
  bool Big16(std::uint64_t at, std::uint32_t* value) const { return Read(at, 2, true, value); }
  bool Big32(std::uint64_t at, std::uint32_t* value) const { return Read(at, 4, true, value); }
  // Whether the bytes at at are those of text (bytes long).
  bool Matches(std::uint64_t at, const char* text, std::uint64_t bytes) const {
    if (!Holds(at, bytes)) {
      return false;
    }
    for (std::uint64_t i = 0; i < bytes; ++i) {
      if (data[at + i] != static_cast<std::uint8_t>(text[i])) {
        return false;
      }
    }
    return true;
  }

 private:
  bool Read(std::uint64_t at, unsigned bytes, bool bigEndian, std::uint32_t* value) const {
    if (!Holds(at, bytes)) {
      return false;
    }
    std::uint32_t result = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned index = bigEndian ? i : bytes - 1 - i;
      result = (result << 8) | data[at + index];
    }
    *value = result;
    return true;
  }
};
