#include "JudgeDecodedSize.h"

#include "BitmapLayout.h"

SizeVerdict JudgeDecodedSize(const DeclaredSize& declared, std::uint64_t budget,
                             std::uint32_t width, std::uint32_t height, std::uint32_t bpp) {
  // A header the tool could not read bounds nothing: the budget alone does.
  if (declared.reading == SizeReading::kDeclared && !LiesWithin(declared, width, height, bpp)) {
    return SizeVerdict::kInconsistent;
  }
  if (RowBytes(width, bpp) == 0) {
    return SizeVerdict::kRowTooLong;
  }
  return DeclaredBitmapBytes(width, height, bpp) > budget ? SizeVerdict::kOverBudget
                                                          : SizeVerdict::kTaken;
}
