#include "DeclaredSize.h"
#include "HeaderBytes.h"

namespace {

constexpr std::uint32_t kCoreHeaderBytes = 12;  // OS/2 1.x: 16-bit width and height
constexpr std::uint32_t kStoredRgb = 0;
constexpr std::uint32_t kStoredBitFields = 3;

bool IsLibraryDepth(std::uint32_t bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

}  // namespace

// After the 14-byte file header, the information header: its length, width
// and height (signed: a negative height stores the rows top down), planes,
// bits a pixel and (in the longer headers) compression. The library keeps
// the file's bits a pixel.
DeclaredSize ReadBmpSize(const std::uint8_t* data, std::uint64_t size) {
  const HeaderBytes bytes{data, size};
  std::uint32_t headerBytes = 0, width = 0, height = 0, bpp = 0, compression = kStoredRgb;
  if (!bytes.Matches(0, "BM", 2) || !bytes.Little32(14, &headerBytes)) {
    return InvalidSize();
  }
  if (headerBytes == kCoreHeaderBytes) {
    if (!bytes.Little16(18, &width) || !bytes.Little16(20, &height) || !bytes.Little16(24, &bpp)) {
      return InvalidSize();
    }
  } else if (headerBytes < 16 || !bytes.Little32(18, &width) || !bytes.Little32(22, &height) ||
             !bytes.Little16(28, &bpp) ||
             (headerBytes >= 20 && !bytes.Little32(30, &compression))) {
    return InvalidSize();
  }
  const std::int32_t signedHeight = static_cast<std::int32_t>(height);
  if (static_cast<std::int32_t>(width) <= 0 || signedHeight == INT32_MIN || !IsLibraryDepth(bpp)) {
    return InvalidSize();
  }
  const std::uint32_t rows =
      static_cast<std::uint32_t>(signedHeight < 0 ? -signedHeight : signedHeight);
  DeclaredSize declared = SizeOf(width, rows, bpp, bpp);
  declared.stored = compression == kStoredRgb || compression == kStoredBitFields;
  return declared;
}
