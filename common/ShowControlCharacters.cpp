/*
 * Copies text with its control bytes written out as \xNN, so that a terminal shows them instead of
 * obeying them. A well-formed UTF-8 sequence is kept or escaped as a whole; any other byte is
 * judged alone. C1 bytes inside a longer character matter only where the terminal does not read
 * UTF-8, which the one-argument form settles from the environment, once per process.
 */
#include "ShowControlCharacters.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

void AppendEscaped(unsigned char byte, std::string* out) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  *out += escaped;
}

bool IsC1Byte(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

bool IsContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[i] (shortest form, no
// surrogate, at most U+10FFFF), or 0 when there is none.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // After 0xe0, a second byte below 0xa0 would spell a value under U+0800, which fits in two
    // bytes; after 0xed, one above 0x9f would spell a surrogate.
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text must be refused before its later bytes are read.
  if (i + length > text.size()) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) {
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) {
      return 0;
    }
  }
  return length;
}

bool NamesUtf8(const char* locale) {
  std::string name;
  for (const char* c = locale; *c; ++c) {
    if (*c != '-') {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
  }
  return name.find("utf8") != std::string::npos;
}

bool EnvironmentNamesUtf8() {
  // The first variable that is set and not empty decides, even against UTF-8: LC_ALL=C overrides
  // LANG=en_US.UTF-8.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* locale = std::getenv(variable);
    if (locale && *locale) {
      return NamesUtf8(locale);
    }
  }
  return false;
}

}  // namespace

std::string ShowControlCharacters(const std::string& text) {
  static const bool utf8Terminal = EnvironmentNamesUtf8();
  return ShowControlCharacters(text, utf8Terminal);
}

std::string ShowControlCharacters(const std::string& text, bool utf8Terminal) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte >= 0x80 ? Utf8SequenceLength(text, i) : 0;
    if (length > 0) {
      // U+0080 to U+009F is 0xc2 followed by a C1 byte.
      bool holdsC1 = byte == 0xc2 && IsC1Byte(static_cast<unsigned char>(text[i + 1]));
      // Without UTF-8 each byte stands alone: U+00C0 (0xc3 0x80) holds a C1 byte and becomes
      // \xc3\x80, while U+00E9 (0xc3 0xa9) stays.
      for (std::size_t k = 0; k < length && !utf8Terminal; ++k) {
        holdsC1 = holdsC1 || IsC1Byte(static_cast<unsigned char>(text[i + k]));
      }
      for (std::size_t k = 0; k < length; ++k) {
        if (holdsC1) {
          AppendEscaped(static_cast<unsigned char>(text[i + k]), &shown);
        } else {
          shown += text[i + k];
        }
      }
      i += length;
      continue;
    }
    // Newlines stay but tabs are escaped; stray bytes from 0xa0 up pass unchanged.
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f || IsC1Byte(byte)) {
      AppendEscaped(byte, &shown);
    } else {
      shown += static_cast<char>(byte);
    }
    ++i;
  }
  return shown;
}
