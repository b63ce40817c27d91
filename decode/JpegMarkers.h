#pragma once

#include <cstdint>
#include <vector>

// What a JPEG file's markers tell before the library reads it.

// A progressive JPEG is decoded scan by scan, and each scan can make the
// decoder walk every block of the picture again: a file of a few hundred
// KB that repeats a tiny scan thousands of times keeps it busy for minutes,
// however small its picture. libjpeg's encoder writes 10 scans (6 for
// grey); no real file has more than this.
constexpr unsigned kMostJpegScans = 100;

// The scans (start-of-scan segments) of the JPEG file data, found by walking
// its markers; counting stops at most + 1. 0 for anything but a JPEG file.
unsigned CountJpegScans(const std::uint8_t* data, std::uint64_t size, unsigned most);

// Whether the JPEG file data's frame is arithmetic-coded (start-of-frame
// markers 9 to 11 and 13 to 15), which decodes several times slower than
// the usual Huffman coding. false for anything but a JPEG file, or one
// whose frame marker does not come before its first scan.
bool IsArithmeticCodedJpeg(const std::uint8_t* data, std::uint64_t size);

// The frame header of a JPEG file: the first start-of-frame segment before
// the first scan. found is false when there is none, or it is cut short.
struct JpegFrame {
  bool found = false;
  std::uint8_t marker = 0;  // 0xc0 to 0xcf
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // 0: given after the first scan, by a DNL segment
  std::uint32_t components = 0;
};
JpegFrame ReadJpegFrame(const std::uint8_t* data, std::uint64_t size);

// Bytes of a JPEG stream inside another file's bytes.
struct EmbeddedJpeg {
  std::uint64_t offset;
  std::uint64_t size;
};

// The thumbnails of a JPEG file that the library decodes with it: the JPEG
// of a JFXX segment (APP0) and that of an Exif block (APP1). Each lies
// wholly within data.
std::vector<EmbeddedJpeg> FindJpegThumbnails(const std::uint8_t* data, std::uint64_t size);
