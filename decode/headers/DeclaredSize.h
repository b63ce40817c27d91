#pragma once

#include <cstdint>

#include <FreeImage.h>

// The size a file's own header declares, read by the tool itself for the
// formats whose header is simple, so that neither the memory nor the time a
// decoder gets rests on what the decoder says. Every reader takes the file's
// bytes as hostile: it reads nothing outside them and overflows nothing.

enum class SizeReading {
  kUnknown,   // the tool has no reader for the format
  kInvalid,   // the header is cut short or declares what no decoder makes
  kDeclared,  // width, height and the rest hold what the header says
};

struct DeclaredSize {
  SizeReading reading = SizeReading::kUnknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The bits a pixel of the library's bitmap may have for such a header: it
  // decodes some to fewer or more than the file stores.
  std::uint32_t leastBpp = 0;
  std::uint32_t mostBpp = 0;
  // The bits a pixel the decoder works through, where that is more than
  // mostBpp: a JPEG 2000 decoder decodes every component of up to 16384.
  std::uint32_t workBpp = 0;
  // The file stores every pixel uncompressed, so it holds at least about one
  // byte of it for each byte of bitmap.
  bool stored = false;
  // A JPEG-coded picture (JPEG, JNG) whose frame is arithmetic-coded, which
  // decodes several times slower than Huffman coding.
  bool arithmetic = false;
  // A TIFF's Compression, as libtiff reads it from the first directory (1,
  // none, where it has none); 0 for other formats.
  std::uint32_t tiffCompression = 0;
};

DeclaredSize InvalidSize();
// A declared size; invalid when width or height is 0.
DeclaredSize SizeOf(std::uint32_t width, std::uint32_t height, std::uint32_t leastBpp,
                    std::uint32_t mostBpp);

// The reader of format fif (InputFormats.h) applied to the file's bytes;
// kUnknown for a format without one.
DeclaredSize ReadDeclaredSize(FREE_IMAGE_FORMAT fif, const std::uint8_t* data, std::uint64_t size);

// Whether the library's reading of a header (its width, height and bits a
// pixel) agrees with the tool's.
bool AgreesWith(const DeclaredSize& declared, std::uint32_t width, std::uint32_t height,
                std::uint32_t bpp);

// Whether a bitmap of width x height at bpp bits, as the library announces
// or decodes it, lies within what the header declares: the library may
// decode less than a header says (one component of several, or a frame
// smaller than its canvas), which the declared size then bounds, but never
// more.
bool LiesWithin(const DeclaredSize& declared, std::uint32_t width, std::uint32_t height,
                std::uint32_t bpp);
