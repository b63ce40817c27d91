#include "ShowControlCharacters.h"

#include <cstdio>

namespace {

void AppendEscaped(unsigned char byte, std::string* out) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  *out += escaped;
}

}  // namespace

std::string ShowControlCharacters(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
      AppendEscaped(byte, &shown);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      AppendEscaped(byte, &shown);
      AppendEscaped(next, &shown);
      ++i;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}
