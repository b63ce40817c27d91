#pragma once

#include <cstdint>

#include <FreeImage.h>

#include "DecoderProcess.h"

// What the decoder works on: the input file's bytes, mapped, and the
// extension of its name, for formats that have no signature.
struct DecodeRequest {
  const std::uint8_t* data;
  std::uint64_t size;
  const char* extensionName;  // ".png", or nullptr when the name gives none
  int flags;                  // the library's load flags
  std::uint64_t memoryLeft;
  bool sizeOnly = false;  // stop once the header has told the size
  bool anyKind = false;   // offer every kind of OfferableKind, not only 8-bit and 24-bit
  // The tool takes the rows as they are decoded, so that a bitmap of a
  // format that gives them so may take more than memoryLeft (MemoryForBitmap).
  // The decoder tells them as they become final (kRowsStartMessage) where the
  // format lets it know: a JPEG its own row decoder reads as the library
  // would (JpegRowDecoder.h), and a non-interlaced PNG (PngRowReports.h).
  bool rowsAsDecoded = false;
};

// Whether image is a kind the decoder offers to a caller that converts it
// itself: a standard bitmap of 1, 4, 8, 24 or 32 bits (but CMYK), or 16 bits
// of grey, 48 of RGB or 64 of RGBA.
bool OfferableKind(FIBITMAP* image);

// Whether image is a kind the decoder offers to a caller that resizes it: an
// 8-bit or 24-bit standard bitmap.
bool IsResizable(FIBITMAP* image);

// The decoder's work, in the decoder process: finds the format from the
// contents, else from the extension; refuses a header that declares more
// than the file may decode to (DecodeBudget.h) before decoding; decodes; and
// tells the tool, over side's channel, each step (DecoderMessages.h): the
// library's reports, the format, the declared size, then either the image,
// offered for the tool to take, or why there is none. With sizeOnly, a
// header that tells the size is the end: the decoder stops there.
void DecodeImage(const DecodeRequest& request, const DecoderSide& side);
