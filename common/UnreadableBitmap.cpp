#include "UnreadableBitmap.h"

#include <climits>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "BitmapLayout.h"

namespace {

// The pixels are one page of address space, whatever the size: a bitmap
// the size of the picture would count against an address-space limit
// (ulimit -v) as much as the rows themselves, and nothing reads it.
std::uint64_t PixelBytes() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

FIBITMAP* AllocateUnreadableBitmap(unsigned width, unsigned height, unsigned bpp,
                                   FREE_IMAGE_TYPE type) {
  const std::uint64_t pitch = RowBytes(width, bpp);
  if (pitch == 0 || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX ||
      pitch > INT_MAX) {
    return nullptr;
  }
  void* pixels =
      mmap(nullptr, PixelBytes(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pixels == MAP_FAILED) {
    return nullptr;
  }
  FIBITMAP* bitmap = FreeImage_ConvertFromRawBitsEx(
      FALSE, static_cast<BYTE*>(pixels), type, static_cast<int>(width), static_cast<int>(height),
      static_cast<int>(pitch), bpp, 0, 0, 0);
  if (!bitmap) {
    munmap(pixels, PixelBytes());
  }
  return bitmap;
}

void ReleaseUnreadableBitmap(FIBITMAP* bitmap) {
  if (!bitmap) {
    return;
  }
  BYTE* pixels = FreeImage_GetBits(bitmap);
  FreeImage_Unload(bitmap);
  munmap(pixels, PixelBytes());
}
