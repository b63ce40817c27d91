/*
 * Parses digits by hand, with the length capped first so that the multiplication cannot overflow.
 */
#include "WholeNumber.h"

namespace {

// Nineteen digits always fit in 64 bits.
constexpr std::size_t kMostDigits = 19;

}  // namespace

std::optional<std::uint64_t> WholeNumber(std::string_view text) {
  // Leading zeros count as digits, so twenty zeros are refused.
  if (text.empty() || text.size() > kMostDigits) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}
