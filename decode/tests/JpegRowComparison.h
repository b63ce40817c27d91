#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The tool's JPEG row decoder held to FreeImage_LoadFromMemory(FIF_JPEG, ...,
// 0) in this process, on one file's bytes.

enum class JpegRowVerdict {
  kSame,      // the decoder decoded it, and everything matched
  kDeclined,  // the decoder left it to the library, from its header
  kDiffers,   // a difference, told in JpegRowComparison::difference
};

struct JpegRowComparison {
  JpegRowVerdict verdict = JpegRowVerdict::kDiffers;
  bool libraryLoaded = false;  // for kSame: whether the library gave a bitmap
  std::string difference;
};

JpegRowComparison CompareJpegRows(const std::vector<std::uint8_t>& file);
