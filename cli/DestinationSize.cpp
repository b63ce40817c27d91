/*
 * Turns the user's ratio text into a number and then into whole destination sides, printing the
 * reason when either step refuses. The sides stay doubles until each limit has been checked, and
 * the caller's size is written only on success.
 */
#include "DestinationSize.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

bool ReadRatio(const char* text, double* ratio) {
  *ratio = std::strtod(text, nullptr);
  // Text with no number makes strtod return 0, which is refused here, as are infinities and NaN.
  // The ratio has been stored by then even when false is returned.
  if (!std::isfinite(*ratio) || !(*ratio > 0.0)) {
    std::printf("Invalid ratio \"%s\": it must be a finite number greater than 0.\n", text);
    return false;
  }
  return true;
}

bool ComputeDestinationSize(unsigned width, unsigned height, unsigned bpp, double ratio,
                            const char* ratioText, unsigned* newWidth, unsigned* newHeight,
                            const BeforeLine& beforeLine) {
  const double scaledWidth = std::trunc(static_cast<double>(width) * ratio);
  const double scaledHeight = std::trunc(static_cast<double>(height) * ratio);
  // Compared as doubles because converting an out-of-range double to unsigned is undefined. A side
  // of 3 at ratio 0.3 gives 0.9, truncated to 0, and is refused.
  const auto fits = [](double side) { return side >= 1.0 && side <= INT_MAX; };
  if (!fits(scaledWidth) || !fits(scaledHeight)) {
    if (beforeLine && !beforeLine()) {
      return false;
    }
    std::printf("Ratio %s turns %u x %u pixels into %.15g x %.15g: "
                "each side must be from 1 to %d pixels.\n",
                ratioText, width, height, scaledWidth, scaledHeight, INT_MAX);
    return false;
  }
  // The widest row whose bits the library can count in 32 bits.
  const std::uint64_t widest = bpp == 0 ? UINT32_MAX : UINT32_MAX / bpp;
  // At 24 bits the widest row is 4294967295 / 24 = 178956970 pixels, well below INT_MAX. A bpp of
  // 0 avoids the division and adds no limit beyond the one above.
  if (scaledWidth > static_cast<double>(widest)) {
    if (beforeLine && !beforeLine()) {
      return false;
    }
    std::printf("Ratio %s turns %u x %u pixels into %.15g x %.15g: "
                "a row of %u-bit pixels can be at most %llu pixels wide.\n",
                ratioText, width, height, scaledWidth, scaledHeight, bpp,
                static_cast<unsigned long long>(widest));
    return false;
  }
  *newWidth = static_cast<unsigned>(scaledWidth);
  *newHeight = static_cast<unsigned>(scaledHeight);
  return true;
}
