#include "CopyDecodedImage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  FIBITMAP* source = image.description();
  if (!source) {
    return nullptr;
  }
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  FIBITMAP* copy =
      FreeImage_AllocateT(FreeImage_GetImageType(source), static_cast<int>(width),
                          static_cast<int>(height), static_cast<int>(FreeImage_GetBPP(source)));
  if (!copy) {
    return nullptr;
  }
  if (FreeImage_GetPitch(copy) != FreeImage_GetPitch(source) ||
      !CopyRows(image.rows(), FreeImage_GetPitch(copy), height, copy)) {
    FreeImage_Unload(copy);
    return nullptr;
  }
  if (const unsigned colours = FreeImage_GetColorsUsed(source)) {
    std::memcpy(FreeImage_GetPalette(copy), FreeImage_GetPalette(source),
                colours * sizeof(RGBQUAD));
  }
  if (const int transparent = FreeImage_GetTransparencyCount(source)) {
    FreeImage_SetTransparencyTable(copy, FreeImage_GetTransparencyTable(source), transparent);
  }
  FreeImage_SetDotsPerMeterX(copy, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(copy, FreeImage_GetDotsPerMeterY(source));
  return copy;
}
