/*
 * Rewrites a BMP with a 52, 56, 108 or 124 byte information header as one with a 40 byte header,
 * leaving the bytes after the header unchanged. WritePlainBmp reads the headers, has PlainHeaders
 * check and shorten them, then copies the rest from where that reading stopped. It returns 0 on
 * success, 1 when the input is not taken and 2 when creating or filling the output fails.
 */
#include "PlainBmp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kPlainHeaderBytes = 40;
constexpr std::uint32_t kMaskBytes = 12;  // red, green and blue, after the plain header
constexpr std::uint32_t kStoredRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3;
constexpr std::uint32_t kLongestHeader = 124;

std::uint32_t Little32(const unsigned char* bytes) {
  // The top byte is widened first: shifted as an int, a value from 128 up would reach the sign
  // bit.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void PutLittle32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

bool ReadAll(int descriptor, unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    // One read may give less than asked for; a file that ends before size bytes counts as a
    // failure.
    const ssize_t got = read(descriptor, buffer, size);
    if (got <= 0) {
      return false;
    }
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int descriptor, const unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(descriptor, buffer, size);
    if (put <= 0) {
      return false;
    }
    buffer += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool IsLongHeader(std::uint32_t bytes) {
  return bytes == 52 || bytes == 56 || bytes == 108 || bytes == kLongestHeader;
}

// The plain form's file and information headers, and masks, from the
// file's first bytes; false for a BMP that needs none or cannot have one.
bool PlainHeaders(const unsigned char* head, std::uint64_t fileBytes, unsigned char* plain,
                  std::uint32_t* plainBytes) {
  if (std::memcmp(head, "BM", 2) != 0) {
    return false;
  }
  const std::uint32_t headerBytes = Little32(head + kFileHeaderBytes);
  const std::uint32_t pixelsAt = Little32(head + 10);
  const std::uint32_t compression = Little32(head + kFileHeaderBytes + 16);
  if (!IsLongHeader(headerBytes) || pixelsAt < kFileHeaderBytes + headerBytes ||
      pixelsAt > fileBytes ||
      (compression != kStoredRgb && compression != kRle8 && compression != kRle4 &&
       compression != kBitFields)) {
    return false;
  }
  const std::uint32_t masks = compression == kBitFields ? kMaskBytes : 0;
  // The bytes dropped: 124 - 40 - 12 = 72 with masks, 84 without. The shortest long header, 52,
  // gives 0 with masks, so this never wraps.
  const std::uint32_t shorter = headerBytes - kPlainHeaderBytes - masks;
  // In the long headers too the masks directly follow the first 40 bytes, so one copy takes both.
  std::memcpy(plain, head, kFileHeaderBytes + kPlainHeaderBytes + masks);
  PutLittle32(plain + 2, static_cast<std::uint32_t>(fileBytes - shorter));
  // Pixels at 138, right after a 124 byte header with masks, move to 66. A palette or gap before
  // them is copied along, so the same shift fits.
  PutLittle32(plain + 10, pixelsAt - shorter);
  PutLittle32(plain + kFileHeaderBytes, kPlainHeaderBytes);
  *plainBytes = kFileHeaderBytes + kPlainHeaderBytes + masks;
  return true;
}

}  // namespace

int WritePlainBmp(const char* input, const char* output) {
  const int in = open(input, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return 1;
  }
  unsigned char head[kFileHeaderBytes + kLongestHeader];
  unsigned char plain[kFileHeaderBytes + kPlainHeaderBytes + kMaskBytes];
  std::uint32_t plainBytes = 0;
  const off_t fileBytes = lseek(in, 0, SEEK_END);
  // A file of no more than 4 GiB, as its header's 32-bit size says, that
  // holds the whole of the header it declares; the rest is copied from
  // where the header ends.
  if (fileBytes < 0 || fileBytes > 0xffffffffLL || lseek(in, 0, SEEK_SET) != 0 ||
      !ReadAll(in, head, kFileHeaderBytes + 4) ||
      !IsLongHeader(Little32(head + kFileHeaderBytes)) ||
      !ReadAll(in, head + kFileHeaderBytes + 4, Little32(head + kFileHeaderBytes) - 4) ||
      !PlainHeaders(head, static_cast<std::uint64_t>(fileBytes), plain, &plainBytes)) {
    close(in);
    return 1;
  }
  // O_EXCL refuses an output that exists, so the unlink below removes only a file made here.
  const int out = open(output, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return 2;
  }
  bool written = WriteAll(out, plain, plainBytes);
  unsigned char buffer[1 << 16];
  // A read of 0 ends the copy with written still true; a negative one makes it false.
  for (ssize_t got; written && (got = read(in, buffer, sizeof buffer)) != 0;) {
    written = got > 0 && WriteAll(out, buffer, static_cast<std::size_t>(got));
  }
  close(in);
  // close comes first in the test, so that out is closed even after a failed write, and its own
  // error counts as one.
  if (close(out) != 0 || !written) {
    unlink(output);
    return 2;
  }
  return 0;
}
