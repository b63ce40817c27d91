/*
 * Turns the environment's thread cap into a number; the check that reports a bad value and the
 * lookup that falls back to 0 share one parser, so they agree on what is valid.
 */
#include "ThreadsSetting.h"

#include <cstdio>
#include <cstdlib>

#include "WholeNumber.h"

namespace {

constexpr const char* kVariable = "TAVIMO_THREADS";

}  // namespace

std::optional<unsigned> ThreadsSetting(const char* text) {
  if (!text || !*text) {
    return 0u;
  }
  const std::optional<std::uint64_t> threads = WholeNumber(text);
  if (!threads || *threads > kMostThreadsSetting) {
    return std::nullopt;
  }
  return static_cast<unsigned>(*threads);
}

unsigned ThreadsCap() { return ThreadsSetting(std::getenv(kVariable)).value_or(0); }

bool CheckThreadsSetting() {
  const char* text = std::getenv(kVariable);
  if (ThreadsSetting(text)) {
    return true;
  }
  // text is not null here, since null parses as 0 and has returned above.
  std::printf("%s=\"%s\" is not a number of threads: use a whole number, 0 for automatic.\n",
              kVariable, text);
  return false;
}
