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

// The format whose budget and decoding time a file may have, as the tool
// itself sees it: the decoder's claim where it needs no more than the common
// budget and time, and where it needs more (JPEG 2000, WebP and JPEG XR
// compress further; JPEG, GIF, TIFF, BMP, XPM and others decode slower) only
// when the file starts with that format's signature; FIF_UNKNOWN (the
// common budget and time) otherwise.
FREE_IMAGE_FORMAT FormatTheBytesAllow(FREE_IMAGE_FORMAT claimed, const std::uint8_t* data,
                                      std::uint64_t size);

// How a file is coded, where that changes its format's decoding time: an
// arithmetic-coded JPEG decodes about five times slower than the
// Huffman-coded ones that JPEG's time is measured on.
enum class Coding { kUsual, kArithmeticJpeg };

// The coding of the file data in format fif.
Coding CodingOf(FREE_IMAGE_FORMAT fif, const std::uint8_t* data, std::uint64_t size);

// The CPU seconds that decoding a bitmap of bitmapBytes in format fif may
// take: a base, and one more for every so many bytes of that format (the
// slowest formats decode a few hundred KB a second, the fastest tens of MB).
unsigned DecodeCpuSeconds(FREE_IMAGE_FORMAT fif, std::uint64_t bitmapBytes,
                          Coding coding = Coding::kUsual);

// The most DecodeCpuSeconds gives for bitmapBytes in any format.
unsigned MostDecodeCpuSeconds(std::uint64_t bitmapBytes);

// The bytes DecodeCpuSeconds counts for an image of width x height at bpp
// bits: a decoder does a pixel's work for each pixel, so a bitmap of fewer
// than 8 bits a pixel counts as one of 8.
std::uint64_t DecodeWorkBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bpp);

// The CPU seconds to find the format of a file of fileBytes.
unsigned DetectionCpuSeconds(std::uint64_t fileBytes);

// The wall time a decoder with cpuSeconds of CPU time may take: room for a
// machine busy with other work.
unsigned DecoderWallSeconds(unsigned cpuSeconds);
