#include "CopyDecodedImage.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The most bytes of rows asked of the producer at once.
constexpr std::uint64_t kSliceBytes = 2u << 20;

// Copies the image's rows into copy, from the top line down so that each
// slice given back ends the rows the producer still holds.
bool CopyRows(SourceRows& rows, std::uint32_t pitch, std::uint32_t height, FIBITMAP* copy) {
  const std::uint32_t step =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kSliceBytes / pitch));
  std::vector<std::uint32_t> named;
  for (std::uint32_t end = height; end > 0;) {
    const std::uint32_t first = end - std::min(step, end);
    named.clear();
    for (std::uint32_t row = first; row < end; ++row) {
      named.push_back(row);
    }
    if (!rows.Copy(named.data(), named.size(),
                   FreeImage_GetBits(copy) + std::uint64_t{first} * pitch)) {
      if (rows.lost()) {
        rows.ReportLoss();
      }
      return false;
    }
    rows.GiveBackFrom(first);
    end = first;
  }
  return true;
}

}  // namespace

FIBITMAP* CopyDecodedImage(const DecodedImage& image) {
  if (!image) {
    return nullptr;
  }
  const PictureDescription& source = image.description();
  FIBITMAP* copy =
      FreeImage_AllocateT(source.type, static_cast<int>(source.width),
                          static_cast<int>(source.height), static_cast<int>(source.bpp));
  if (!copy) {
    return nullptr;
  }
  if (FreeImage_GetPitch(copy) != RowPitch(image.geometry()) ||
      !CopyRows(image.rows(), FreeImage_GetPitch(copy), source.height, copy)) {
    FreeImage_Unload(copy);
    return nullptr;
  }
  ApplyDescription(source, copy);
  return copy;
}
