#pragma once

#include <cstdint>

#include <FreeImage.h>

#include "BitmapLayout.h"

// A file may decode to any bitmap of up to kAlwaysAllowedBytes, and to a
// larger one only when no more than MostBytesPerFileByte(fif) bitmap bytes
// stand for each of its own bytes: no real image is compressed further, so a
// larger claim is a decompression bomb. Nothing may take more than the memory
// left. The figures come from bench/CompressionRatios.cpp, the most each
// writer compresses a flat image of one colour.
constexpr std::uint64_t kAlwaysAllowedBytes = std::uint64_t{256} << 20;

std::uint64_t MostBytesPerFileByte(FREE_IMAGE_FORMAT fif);

// The largest bitmap a file of fileBytes in format fif may decode to.
std::uint64_t DecodeBudget(FREE_IMAGE_FORMAT fif, std::uint64_t fileBytes,
                           std::uint64_t memoryLeft);

// The most any format may take: the budget before the format is known.
std::uint64_t LargestDecodeBudget(std::uint64_t fileBytes, std::uint64_t memoryLeft);

// The format whose budget a file may have, as the tool itself sees it: the
// decoder's claim where it needs no more than the common budget, and where
// it needs more (JPEG 2000, WebP, JPEG XR) only when the file starts with
// that format's signature; FIF_UNKNOWN (the common budget) otherwise.
FREE_IMAGE_FORMAT FormatTheBytesAllow(FREE_IMAGE_FORMAT claimed, const std::uint8_t* data,
                                      std::uint64_t size);

// The CPU seconds that decoding a bitmap of bitmapBytes in format fif may
// take: a base, and one more for every DecodedBytesPerCpuSecond(fif).
unsigned DecodeCpuSeconds(FREE_IMAGE_FORMAT fif, std::uint64_t bitmapBytes);

// The CPU seconds to find the format of a file of fileBytes.
unsigned DetectionCpuSeconds(std::uint64_t fileBytes);

// The wall time a decoder with cpuSeconds of CPU time may take: room for a
// machine busy with other work.
unsigned DecoderWallSeconds(unsigned cpuSeconds);
