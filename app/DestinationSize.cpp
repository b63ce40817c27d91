/*
 * Checks the ratio text and turns source sides into destination sides, printing a line for each
 * refusal. ReadRatio stores its number even when it refuses it, while ComputeDestinationSize sets
 * its outputs only on success.
 */
#include "DestinationSize.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool ReadRatio(const char* text, double* ratio) {
  *ratio = std::strtod(text, nullptr);
  // Text with no number reads as 0 and is refused here, like "inf" and "nan".
  if (!std::isfinite(*ratio) || !(*ratio > 0.0)) {
    std::printf("Invalid ratio \"%s\": it must be a finite number greater than 0.\n", text);
    return false;
  }
  return true;
}

bool ComputeDestinationSize(unsigned width, unsigned height, double ratio,
                            unsigned* newWidth, unsigned* newHeight) {
  // A side of 3 at ratio 0.3 gives 0.9, truncated to 0 and refused below.
  const double scaledWidth = std::trunc(static_cast<double>(width) * ratio);
  const double scaledHeight = std::trunc(static_cast<double>(height) * ratio);
  const auto fits = [](double side) { return side >= 1.0 && side <= INT_MAX; };
  if (!fits(scaledWidth) || !fits(scaledHeight)) {
    std::printf("Ratio %g turns %u x %u pixels into %.15g x %.15g: "
                "each side must be from 1 to %d pixels.\n",
                ratio, width, height, scaledWidth, scaledHeight, INT_MAX);
    return false;
  }
  *newWidth = static_cast<unsigned>(scaledWidth);
  *newHeight = static_cast<unsigned>(scaledHeight);
  return true;
}
