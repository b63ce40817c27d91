// libFuzzer harness for the tool's own readers of the size a file's header
// declares (DeclaredSize.h) and of the JPEG streams a file carries
// (JpegStreams.h): the first byte picks the format, the rest is the file.
// A declared size must be a size: both sides at least 1, its least bits a
// pixel no more than its most.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DeclaredSize.h"
#include "HeaderFuzzFormats.h"
#include "JpegStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::vector<FREE_IMAGE_FORMAT>& formats = HeaderFuzzFormats();
  const FREE_IMAGE_FORMAT fif = formats[data[0] % formats.size()];
  const DeclaredSize declared = ReadDeclaredSize(fif, data + 1, size - 1);
  if (declared.reading == SizeReading::kDeclared &&
      (declared.width == 0 || declared.height == 0 || declared.leastBpp > declared.mostBpp)) {
    std::abort();
  }
  EmbedsJpegOfTooManyScans(fif, data + 1, size - 1);
  return 0;
}
