#include "ThreadsSetting.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kVariable = "TAVIMO_THREADS";

}  // namespace

std::optional<unsigned> ThreadsSetting(const char* text) {
  if (!text) {
    return 0u;
  }
  unsigned value = 0;
  for (const char* digit = text; *digit; ++digit) {
    if (*digit < '0' || *digit > '9') {
      return std::nullopt;
    }
    // It stops once past the most, so no run of digits can overflow.
    value = value * 10 + static_cast<unsigned>(*digit - '0');
    if (value > kMostThreadsSetting) {
      return std::nullopt;
    }
  }
  return value;
}

unsigned ThreadsCap() { return ThreadsSetting(std::getenv(kVariable)).value_or(0); }

bool CheckThreadsSetting() {
  const char* text = std::getenv(kVariable);
  if (ThreadsSetting(text)) {
    return true;
  }
  std::printf("%s=\"%s\" is not a number of threads: use a whole number, 0 for automatic.\n",
              kVariable, text);
  return false;
}
