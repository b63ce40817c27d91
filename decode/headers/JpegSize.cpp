#include "DeclaredSize.h"
#include "JpegMarkers.h"

// The frame header gives lines, samples a line and components: the library
// makes 8 bits a pixel of one component, 24 of three, and 24 or 32 of four
// (CMYK). A frame of 0 lines gives them after the first scan (DNL), which
// the library's JPEG decoder does not read.
DeclaredSize ReadJpegSize(const std::uint8_t* data, std::uint64_t size) {
  const JpegFrame frame = ReadJpegFrame(data, size);
  if (!frame.found || frame.components == 0) {
    return InvalidSize();
  }
  const std::uint32_t least = frame.components == 3 ? 24 : 8;
  const std::uint32_t most = frame.components == 1 ? 8 : frame.components == 3 ? 24 : 32;
  DeclaredSize declared = SizeOf(frame.width, frame.height, least, most);
  declared.arithmetic = frame.marker >= 0xc9;
  return declared;
}
