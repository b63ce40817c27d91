#pragma once

#include <cstdint>

#include "DecodedImage.h"

// What the decoder process works on: the input file's bytes, mapped, and the
// extension of its name, for formats that have no signature.
struct DecodeRequest {
  const std::uint8_t* data;
  std::uint64_t size;
  const char* extensionName;  // ".png", or nullptr when the name gives none
  int flags;                  // the library's load flags
  std::uint64_t memoryLeft;
  SharedRegion result;        // where the outcome goes (DecodedImage.h)
};

// In the decoder process: finds the format from the contents, else from the
// extension; refuses a header that declares more than the file may decode
// to (DecodeBudget.h) before decoding; decodes; and writes the outcome, with
// the image when it is an 8-bit or 24-bit standard bitmap, to the shared
// file. request is a DecodeRequest.
void DecodeImage(void* request);
