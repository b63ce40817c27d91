#pragma once

#include <cstdint>

#include "DeclaredSize.h"

// What the tool makes of a size the decoder claims, announced from the
// header alone or offered once decoded, against its own reading of the
// header and the budget the file allows (DecodeBudget.h).
enum class SizeVerdict {
  kTaken,         // within the tool's reading, where it has one, and the budget
  kRowTooLong,    // a row the library's 32-bit row arithmetic cannot hold
  kOverBudget,    // a decompression bomb, or more than the memory left
  kInconsistent,  // more than the header the tool read declares
};

SizeVerdict JudgeDecodedSize(const DeclaredSize& declared, std::uint64_t budget,
                             std::uint32_t width, std::uint32_t height, std::uint32_t bpp);
