#include "UnreadableBitmap.h"

#include <climits>
#include <cstdint>

#include <sys/mman.h>

#include "BitmapLayout.h"

namespace {

std::uint64_t PixelBytes(FIBITMAP* bitmap) {
  return std::uint64_t{FreeImage_GetPitch(bitmap)} * FreeImage_GetHeight(bitmap);
}

}  // namespace

FIBITMAP* AllocateUnreadableBitmap(unsigned width, unsigned height, unsigned bpp,
                                   FREE_IMAGE_TYPE type) {
  const std::uint64_t pitch = RowBytes(width, bpp);
  const std::uint64_t bytes = pitch * height;
  if (pitch == 0 || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX ||
      pitch > INT_MAX) {
    return nullptr;
  }
  void* pixels =
      mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pixels == MAP_FAILED) {
    return nullptr;
  }
  FIBITMAP* bitmap = FreeImage_ConvertFromRawBitsEx(
      FALSE, static_cast<BYTE*>(pixels), type, static_cast<int>(width), static_cast<int>(height),
      static_cast<int>(pitch), bpp, 0, 0, 0);
  if (!bitmap) {
    munmap(pixels, bytes);
  }
  return bitmap;
}

void ReleaseUnreadableBitmap(FIBITMAP* bitmap) {
  if (!bitmap) {
    return;
  }
  BYTE* pixels = FreeImage_GetBits(bitmap);
  const std::uint64_t bytes = PixelBytes(bitmap);
  FreeImage_Unload(bitmap);
  munmap(pixels, bytes);
}
