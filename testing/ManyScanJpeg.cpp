/*
 * Builds the crafted file in three steps: FreeImage writes a flat picture as a progressive JPEG in
 * memory, a walk over its markers records where the scans and the end lie, and copies of the last
 * scan are spliced in before the end-of-image marker. The walk yields byte offsets only; nothing
 * is decoded. A failure in an earlier step shows up as an empty file or layout, which the last
 * step turns into an empty result.
 */
#include "ManyScanJpeg.h"

#include <FreeImage.h>

namespace {

constexpr std::uint8_t kMarkerStart = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;

bool IsRestartMarker(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// Where each scan of a JPEG file lies (from its start-of-scan marker to the
// marker after its entropy-coded data), and where its end-of-image marker
// is. The walk stops at anything it does not understand.
struct JpegLayout {
  std::vector<std::size_t> scanStarts;
  std::vector<std::size_t> scanEnds;
  std::size_t endOfImage = 0;  // 0: not found
};

// The position after a scan's entropy-coded data that starts at position:
// the next marker, as neither a stuffed zero byte nor a restart marker is one.
std::size_t SkipEntropyCodedData(const std::uint8_t* data, std::size_t size, std::size_t position) {
  // Stepping one byte past FF FF leaves position on the last fill byte: for FF FF D9 the result is
  // the second FF, still the start of a valid marker.
  while (position + 1 < size) {
    if (data[position] == kMarkerStart && data[position + 1] != 0 &&
        data[position + 1] != kMarkerStart && !IsRestartMarker(data[position + 1])) {
      return position;
    }
    ++position;
  }
  // With no marker left the scan runs to the end of the data, so scanEnds still gets an entry for
  // each one in scanStarts.
  return size;
}

JpegLayout ReadLayout(const std::uint8_t* data, std::size_t size) {
  JpegLayout layout;
  if (size < 4 || data[0] != kMarkerStart || data[1] != kStartOfImage) {
    return layout;
  }
  std::size_t position = 2;
  while (position + 1 < size && data[position] == kMarkerStart) {
    const std::size_t markerAt = position;
    while (position < size && data[position] == kMarkerStart) {  // fill bytes
      ++position;
    }
    if (position >= size) {
      break;
    }
    const std::uint8_t code = data[position++];
    if (code == kEndOfImage) {
      layout.endOfImage = markerAt;
      break;
    }
    if (IsRestartMarker(code) || code == 0x01) {  // markers without a segment
      continue;
    }
    if (position + 2 > size) {
      break;
    }
    // The big-endian length counts its own two bytes: 00 0C moves position on by 12 in all. For a
    // scan that lands on the first entropy-coded byte, where the skip must begin.
    const std::size_t length = std::size_t{data[position]} << 8 | data[position + 1];
    if (length < 2 || position + length > size) {
      break;
    }
    position += length;
    if (code == kStartOfScan) {
      layout.scanStarts.push_back(markerAt);
      position = SkipEntropyCodedData(data, size, position);
      layout.scanEnds.push_back(position);
    }
  }
  return layout;
}

std::vector<std::uint8_t> FlatProgressiveJpeg(unsigned side) {
  std::vector<std::uint8_t> file;
  FIBITMAP* picture = FreeImage_Allocate(static_cast<int>(side), static_cast<int>(side), 24);
  if (!picture) {
    return file;
  }
  const unsigned pitch = FreeImage_GetPitch(picture);
  for (unsigned y = 0; y < side; ++y) {
    BYTE* row = FreeImage_GetScanLine(picture, static_cast<int>(y));
    for (unsigned byte = 0; byte < pitch; ++byte) {
      // Bytes cycle through 90, 130 and 170, so all pixels have the same colour. The alignment
      // fill at the row's end is written too.
      row[byte] = static_cast<BYTE>(90 + 40 * (byte % 3));
    }
  }
  FIMEMORY* memory = FreeImage_OpenMemory();
  BYTE* bytes = nullptr;
  DWORD fileBytes = 0;
  if (memory && FreeImage_SaveToMemory(FIF_JPEG, picture, memory, JPEG_PROGRESSIVE) &&
      FreeImage_AcquireMemory(memory, &bytes, &fileBytes)) {
    // The bytes belong to the memory stream, so they are copied out before it is closed.
    file.assign(bytes, bytes + fileBytes);
  }
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(picture);
  return file;
}

}  // namespace

std::vector<std::uint8_t> MakeManyScanJpeg(unsigned side, unsigned repeats) {
  const std::vector<std::uint8_t> original = FlatProgressiveJpeg(side);
  const JpegLayout layout = ReadLayout(original.data(), original.size());
  // An empty file from a failed save ends here too, as its layout has no scans.
  if (layout.scanStarts.empty() || layout.endOfImage == 0) {
    return {};
  }
  const auto lastScan = original.begin() + static_cast<std::ptrdiff_t>(layout.scanStarts.back());
  const auto lastScanEnd = original.begin() + static_cast<std::ptrdiff_t>(layout.scanEnds.back());
  const auto endOfImage = original.begin() + static_cast<std::ptrdiff_t>(layout.endOfImage);
  std::vector<std::uint8_t> crafted(original.begin(), endOfImage);
  // This is the exact final size: a 1000-byte file with a 40-byte last scan and 100 repeats takes
  // 5000 bytes. The copies are read from original, so growth of crafted cannot invalidate their
  // iterators.
  crafted.reserve(original.size() + static_cast<std::size_t>(lastScanEnd - lastScan) * repeats);
  for (unsigned copy = 0; copy < repeats; ++copy) {
    crafted.insert(crafted.end(), lastScan, lastScanEnd);
  }
  crafted.insert(crafted.end(), endOfImage, original.end());
  return crafted;
}
