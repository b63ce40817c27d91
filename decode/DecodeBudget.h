#pragma once

#include <cstdint>

#include <FreeImage.h>

#include "BitmapLayout.h"
#include "DeclaredSize.h"

// A file may decode to any bitmap of up to kAlwaysAllowedBytes, and to a
// larger one only when no more than MostBytesPerFileByte(fif) bitmap bytes
// stand for each of its own bytes: no real image is compressed further, so a
// larger claim is a decompression bomb. Nothing may take more than the memory
// left. The figures come from bench/CompressionRatios.cpp, the most each
// writer compresses a flat image of one colour; the ratio of each format
// is in its entry of the table of formats (InputFormats.h).
constexpr std::uint64_t kAlwaysAllowedBytes = std::uint64_t{256} << 20;

std::uint64_t MostBytesPerFileByte(FREE_IMAGE_FORMAT fif);

// The largest bitmap a file of fileBytes in format fif may decode to.
std::uint64_t DecodeBudget(FREE_IMAGE_FORMAT fif, std::uint64_t fileBytes,
                           std::uint64_t memoryLeft);

// The same for a file whose header the tool has read itself (DeclaredSize.h):
// a file that stores its pixels uncompressed holds about a byte for each
// byte of bitmap, so it may stand for only a few times its own size.
std::uint64_t DecodeBudget(FREE_IMAGE_FORMAT fif, const DeclaredSize& declared,
                           std::uint64_t fileBytes, std::uint64_t memoryLeft);

// The memory the decoded bitmap of the file data in format fif may take:
// memoryLeft, but where the tool takes its rows as they are decoded
// (rowsAsDecoded) and the format gives them so (every JPEG is taken to: a
// decoder that finds it cannot still holds itself to memoryLeft), only a
// window of them is ever resident: then the whole bitmap its header
// declares, as long as that window, StreamedResidentBytes, fits memoryLeft.
std::uint64_t MemoryForBitmap(FREE_IMAGE_FORMAT fif, const DeclaredSize& declared,
                              const std::uint8_t* data, std::uint64_t size,
                              std::uint64_t memoryLeft, bool rowsAsDecoded);

// The most of a bitmap of bitmapBytes that is resident at once where its
// rows are taken as they are decoded: the window the tool paces its decoder
// to, and the decoder's own working memory.
std::uint64_t StreamedResidentBytes(std::uint64_t bitmapBytes);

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

// The CPU seconds, from the decoder's start, that finding the format and
// decoding the picture a header declares (as the tool reads it) may take
// in all: that of its bitmap at the most bits a pixel the header allows,
// or of every component the decoder works through where that is more.
unsigned DeclaredCpuSeconds(FREE_IMAGE_FORMAT fif, const DeclaredSize& declared,
                            std::uint64_t fileBytes);

// The CPU seconds, from the decoder's start, that finding the format and
// the library's read of the header alone may take, for a file of fileBytes
// whose header the tool does not read: the header read takes no more than a
// pass over the file.
unsigned HeaderCpuSeconds(FREE_IMAGE_FORMAT fif, std::uint64_t fileBytes);

// The wall time a decoder with cpuSeconds of CPU time may take: room for a
// machine busy with other work.
unsigned DecoderWallSeconds(unsigned cpuSeconds);
