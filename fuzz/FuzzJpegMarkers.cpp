// libFuzzer harness for the walk over a JPEG file's markers and scans
// (JpegMarkers.h): the first byte is the most scans counted, the rest the
// file. The count may pass that most by one at the most, and every
// thumbnail found lies within the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "JpegMarkers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const unsigned most = data[0];
  if (CountJpegScans(data + 1, size - 1, most) > most + 1) {
    std::abort();
  }
  IsArithmeticCodedJpeg(data + 1, size - 1);
  ReadJpegFrame(data + 1, size - 1);
  for (const EmbeddedJpeg& thumbnail : FindJpegThumbnails(data + 1, size - 1)) {
    if (thumbnail.offset > size - 1 || thumbnail.size > size - 1 - thumbnail.offset) {
      std::abort();
    }
  }
  return 0;
}
