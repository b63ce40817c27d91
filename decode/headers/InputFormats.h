#pragma once

#include <cstddef>
#include <cstdint>

#include <FreeImage.h>

#include "DeclaredSize.h"

// The one table of what the tool knows of each input format beyond what the
// library says: the reader of the size its header declares, the
// decompression-bomb ratio and decoding speed its budget and time limits
// take (DecodeBudget.h), the signature that bears out a decoder's claim to
// it, and whether the header readers' fuzz target picks it. A format the
// table lacks gets the common ratio and speed and no reader.

// The bitmap bytes a file byte may stand for, and the bytes of bitmap a CPU
// second decodes, in a format the table lacks or does not measure.
constexpr std::uint64_t kCommonBytesPerFileByte = 16384;
constexpr std::uint64_t kCommonBytesPerCpuSecond = 12000000;

// Bytes a file of the format holds at offset: count of them, from bytes.
struct Signature {
  const char* bytes;
  std::size_t count;
  std::size_t offset;
};

// The most signatures one format has (TIFF: two byte orders, classic and
// BigTIFF).
constexpr std::size_t kMostSignatures = 4;

struct InputFormat {
  FREE_IMAGE_FORMAT fif;
  // The name the docs list the format by among those whose header the tool
  // reads; several FIFs may share one (PNM, JPEG 2000).
  const char* name;
  // The reader of its header (headers/<Name>Size.cpp), nullptr for none.
  DeclaredSize (*readSize)(const std::uint8_t* data, std::uint64_t size);
  std::uint64_t bytesPerFileByte;
  std::uint64_t bytesPerCpuSecond;
  // A claim needs one of these only where the format gets more than the
  // common ratio or time; none there (a format without a signature to read)
  // and the claim gets nothing more.
  Signature signatures[kMostSignatures];
  // The header readers' fuzz target picks it: a format with a reader, or
  // one that carries JPEG streams (JpegStreams.h).
  bool fuzzed;
};

struct InputFormatTable {
  const InputFormat* formats;
  std::size_t count;
  const InputFormat* begin() const { return formats; }
  const InputFormat* end() const { return formats + count; }
};

// Every format of the table, in the order the docs list them.
InputFormatTable InputFormats();

// The format's entry; nullptr where the table lacks it.
const InputFormat* FindInputFormat(FREE_IMAGE_FORMAT fif);
