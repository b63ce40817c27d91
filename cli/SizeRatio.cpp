/*
 * Turns a wanted side or box into the scaling ratio that yields it, and reads and prints such
 * values as text. The ratio is found by testing candidates with the same truncated product the
 * resize uses, so rounding cannot leave a side one pixel off.
 */
#include "SizeRatio.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "WholeNumber.h"

namespace {

double Scaled(unsigned side, double ratio) { return std::trunc(static_cast<double>(side) * ratio); }

std::optional<unsigned> SideOf(std::string_view text) {
  const std::optional<std::uint64_t> side = WholeNumber(text);
  if (!side || *side == 0 || *side > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<unsigned>(*side);
}

}  // namespace

double RatioForSide(unsigned side, unsigned target) {
  // target / side is within an ulp or two of the answer: the product's
  // rounding may leave it just short of target, or a step above the least.
  double ratio = static_cast<double>(target) / static_cast<double>(side);
  // Climbs one double at a time while the product still truncates below target; the loop after it
  // then steps down to the least ratio that still reaches it.
  while (Scaled(side, ratio) < target) {
    ratio = std::nextafter(ratio, INFINITY);
  }
  for (double lower = std::nextafter(ratio, 0.0); Scaled(side, lower) >= target;
       lower = std::nextafter(lower, 0.0)) {
    ratio = lower;
  }
  return ratio;
}

double RatioToFit(unsigned width, unsigned height, unsigned boxWidth, unsigned boxHeight) {
  // For 400 x 300 into 200 x 200 the ratios are 0.5 and about 0.667; 0.5 wins and gives 200 x 150.
  return std::min(RatioForSide(width, boxWidth), RatioForSide(height, boxHeight));
}

std::optional<Box> ReadBox(const char* text) {
  const char* times = std::strchr(text, 'x');
  if (!times) {
    return std::nullopt;
  }
  const std::optional<unsigned> width = SideOf(std::string_view(text, times - text));
  const std::optional<unsigned> height = SideOf(times + 1);
  if (!width || !height) {
    return std::nullopt;
  }
  return Box{*width, *height};
}

std::optional<unsigned> ReadSide(const char* text) { return SideOf(text); }

std::string RatioText(double ratio) {
  char text[32];
  // 17 significant digits identify a double, and the longest such text, 24 characters, fits the
  // buffer.
  std::snprintf(text, sizeof text, "%.17g", ratio);
  return text;
}
