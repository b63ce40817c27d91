#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// TIFF strips LZW-encoded exactly as libtiff 4.5 encodes them with
// horizontal differencing (PREDICTOR_HORIZONTAL) of 8-bit samples: the same
// code stream, bit for bit, with the same clear codes and code widths.
//
// The rows come straight from a bitmap: grey rows as they are, colour rows
// stored blue, green, red (as FreeImage keeps them) and encoded red, green,
// blue. The differencing and the reordering happen as each row is read, so
// the encoder reads a row once.

// How the strips' rows lie in memory.
struct LzwRowLayout {
  std::uint32_t width = 0;    // pixels in a row
  std::uint32_t samples = 1;  // 1 (grey) or 3 (stored B, G, R; encoded R, G, B)
  // From the start of a row to the start of the row below it in the image;
  // negative for a bitmap stored bottom-up.
  std::ptrdiff_t pitch = 0;
};

struct LzwStrip {
  const std::uint8_t* top = nullptr;  // the strip's first (topmost) row
  std::uint32_t rows = 0;
  std::uint8_t* out = nullptr;   // LzwEncodedBound(the rows' bytes) bytes long
  std::size_t encodedBytes = 0;  // set by Encode
};

// Strips the encoder encodes side by side: a call with a multiple of this
// many strips of one size keeps them all busy to the end.
constexpr unsigned kLzwLanes = 4;

// The most bytes the encoding of rawBytes bytes of rows may take, whatever
// they hold (the encoder writes a few bytes past its last code as it goes).
std::uint64_t LzwEncodedBound(std::uint64_t rawBytes);

// The code tables of a few strips at once, reused from call to call: one
// encoder a thread.
class LzwStripEncoder {
 public:
  LzwStripEncoder();  // throws std::bad_alloc
  ~LzwStripEncoder();
  LzwStripEncoder(const LzwStripEncoder&) = delete;
  LzwStripEncoder& operator=(const LzwStripEncoder&) = delete;

  // Encodes each strip into its out, several at a time: strips are
  // independent, and interleaving their table look-ups hides each one's
  // latency behind the others'.
  void Encode(const LzwRowLayout& layout, LzwStrip* strips, std::size_t count);

  struct Lane;

 private:
  std::unique_ptr<Lane[]> lanes_;
  std::unique_ptr<std::uint32_t[]> block_;  // the lanes' tables and input buffers
};
