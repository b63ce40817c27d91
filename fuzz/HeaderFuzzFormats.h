#pragma once

#include <vector>

#include <FreeImage.h>

#include "InputFormats.h"

// The formats of the header readers' fuzz target (FuzzHeaders.cpp), picked
// by an input's first byte, which the seed corpus (MakeCorpus.cpp) writes
// too: those the table of formats marks fuzzed, in its order.
inline const std::vector<FREE_IMAGE_FORMAT>& HeaderFuzzFormats() {
  static const std::vector<FREE_IMAGE_FORMAT> formats = [] {
    std::vector<FREE_IMAGE_FORMAT> fuzzed;
    for (const InputFormat& format : InputFormats()) {
      if (format.fuzzed) {
        fuzzed.push_back(format.fif);
      }
    }
    return fuzzed;
  }();
  return formats;
}
