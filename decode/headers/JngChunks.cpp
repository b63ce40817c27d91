/*
 * Walks the chunks after the signature by their lengths and appends the data of those whose type
 * matches, giving an empty vector when none does.
 */
#include "JngChunks.h"

#include "HeaderBytes.h"

namespace {

constexpr std::uint64_t kSignatureBytes = 8;
// Length, type and checksum.
constexpr std::uint64_t kChunkFrameBytes = 12;

}  // namespace

std::vector<std::uint8_t> JoinJngChunks(const std::uint8_t* data, std::uint64_t size,
                                        const char* type) {
  std::vector<std::uint8_t> joined;
  const HeaderBytes bytes{data, size};
  std::uint64_t at = kSignatureBytes;
  std::uint32_t length = 0;
  while (bytes.Big32(at, &length) && bytes.Holds(at + 8, length) &&
         !bytes.Matches(at + 4, "IEND", 4)) {
    if (bytes.Matches(at + 4, type, 4)) {
      joined.insert(joined.end(), data + at + 8, data + at + 8 + length);
    }
    // The checksum is skipped unread: a 16-byte chunk at 8 puts the next at 36.
    at += kChunkFrameBytes + length;
  }
  return joined;
}
