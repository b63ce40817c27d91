#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <FreeImage.h>

// A decoder of colour and grey JPEG files that gives the bitmap
// FreeImage_Load(FIF_JPEG, ..., 0) gives, byte for byte, with the library's
// reports in the same order and words, but tells as it goes which rows are
// final (the library's loader swaps red and blue over the whole bitmap after
// the last row, so none of its rows is final before the end). It reads the
// file's bytes from memory alone, so it runs inside the decoder's seccomp
// filter. Files it cannot be sure of are left to the
// library, from their header alone, before any row is written. The decoder
// decodes with it when the tool asks for rows as they are decoded
// (DecodeRequest::rowsAsDecoded), and its tests hold it to the library.

// The bitmap the library makes for a JPEG file. Its rows are stored bottom
// up: the picture's top row is the last, at bits + (height - 1) * pitch.
struct JpegRowLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bitsPerPixel = 0;  // 8 (grey) or 24 (blue, green, red)
  std::uint32_t pitch = 0;    // bytes a stored row: whole pixels rounded up to 4 bytes
  FREE_IMAGE_COLOR_TYPE colourType =
      FIC_RGB;  // FIC_MINISBLACK, with a rising grey palette, for 8 bits
  unsigned dotsPerMeterX = 0;
  unsigned dotsPerMeterY = 0;
};

// Whether DecodeJpegRows gives the library's bitmap and reports for the JPEG
// file data, decided from its header; *layout is that bitmap's shape when
// it does. False for anything else: no JPEG, a header the library reports
// anything about, CMYK and YCCK, RGB without YCbCr, an Adobe marker, Exif
// or other metadata the library parses, a thumbnail, a row of 2^32 bytes
// or more.
bool ReadJpegRowLayout(const std::uint8_t* data, std::size_t size, JpegRowLayout* layout);

enum class JpegRowsEnd {
  kDecoded,   // every row written: the library gives this bitmap
  kFailed,    // the library gave up after its last report: it gives no bitmap (even
              // after every row was final, as the rest of the file is read last)
  kDeclined,  // the header is not layout's: nothing written or reported
};

// The rows of the JPEG file data, into bits (layout.pitch * layout.height
// bytes, laid out as the library's bitmap; the fill at the end of each row
// is not written). After each few rows (at most 128 times, and once more
// for the last) rowsFinal gets how many rows from the picture's top are
// final: those at the end of bits. Each of the library's reports goes to
// libraryMessage (one FreeImage_OutputMessageProc(FIF_JPEG, ...) of the
// library's loader) when the library would make it. layout must be what
// ReadJpegRowLayout gave for data.
JpegRowsEnd DecodeJpegRows(const std::uint8_t* data, std::size_t size, const JpegRowLayout& layout,
                           std::uint8_t* bits, const std::function<void(std::uint32_t)>& rowsFinal,
                           const std::function<void(const char*)>& libraryMessage);
