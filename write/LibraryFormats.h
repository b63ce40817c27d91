#pragma once

#include <cstdio>
#include <optional>

#include <FreeImage.h>

// The formats a resized picture may be written in: the tool's own TIFF, or
// PNG, JPEG and WebP by the image library's own writers.
enum class OutputFormat { kTiff, kPng, kJpeg, kWebp };

// "tif", "png", "jpg" or "webp"; nullopt for anything else.
std::optional<OutputFormat> ReadOutputFormat(const char* name);

// The JPEG and WebP quality when none is asked for: the library's own default.
constexpr int kDefaultQuality = 75;
constexpr int kLeastQuality = 1;
constexpr int kMostQuality = 100;

// The longest side a file in format can hold (libjpeg's and libwebp's
// limits; PNG's and the tool's TIFF's are beyond what a bitmap can be).
unsigned MostSideOf(OutputFormat format);

// The format's name in lines: "TIFF", "PNG", "JPEG", "WebP".
const char* FormatName(OutputFormat format);

// Writes picture, an 8-bit bitmap of ascending grey levels or a 24-bit one,
// to stream in format (not kTiff) by the library's writer: a PNG holds its
// pixels and resolution exactly; a JPEG (optimised Huffman tables, the
// library's default subsampling) and a WebP (lossy) are encoded at quality
// (kLeastQuality to kMostQuality), the JPEG with the resolution. Returns 0,
// the errno of the first failed write, or kContentsFailed (SaveAtomically.h)
// when the library failed otherwise.
int WriteInLibraryFormat(FIBITMAP* picture, OutputFormat format, int quality, std::FILE* stream);
