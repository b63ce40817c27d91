// What the decoder and the tool read off a JPEG's markers before the
// library sees the file: its scans, and whether it is arithmetic-coded.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JpegMarkers.h"
#include "ManyScanJpeg.h"

namespace {

// The default limit is the one the decoder's checks use; tests pass another to show where counting
// stops.
unsigned Count(const std::vector<std::uint8_t>& bytes, unsigned most = kMostJpegScans) {
  return CountJpegScans(bytes.data(), bytes.size(), most);
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(JpegScans, CountsTheScansOfRealAndCraftedFiles) {
  const std::vector<std::uint8_t> real = MakeManyScanJpeg(64, 0);
  // An empty file would count 0 scans, so a failure to make the picture is caught here first.
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(Count(real), 10u);  // libjpeg's progression for colour
  // The second argument adds scans to the 10 the picture has anyway: 10 + 90 = 100.
  EXPECT_EQ(Count(MakeManyScanJpeg(64, 90)), 100u);
  // Counting stops past the most asked for.
  EXPECT_EQ(Count(MakeManyScanJpeg(64, 5000)), kMostJpegScans + 1);
  // Of 5010 scans only 5001 are counted: one past the limit is enough for a caller to test with a
  // greater-than.
  EXPECT_EQ(Count(MakeManyScanJpeg(64, 5000), 5000), 5001u);
}

TEST(JpegScans, WalksOddAndBrokenFilesSafely) {
  struct Case {
    const char* what;
    std::string bytes;
    unsigned scans;
  };
  // A scan counts only once its header segment is whole. Inside scan data, FF 00 and the restart
  // marker FF D3 are passed over, leaving 1 scan. Repeated FF bytes lead to a single marker,
  // giving 2 with the next. A length of 0xffff in a 10-byte file ends the walk, so the scan marker
  // behind it is not counted.
  for (const Case& c : {
           Case{"not a JPEG", "\x89PNG\r\n", 0},
           Case{"nothing after the start", std::string("\xff\xd8", 2), 0},
           Case{"a scan cut short", std::string("\xff\xd8\xff\xda\x00", 5), 0},
           Case{"a scan, its data with stuffed and restart markers",
                std::string("\xff\xd8\xff\xda\x00\x02\x12\xff\x00\x34\xff\xd3\x56\xff\xd9", 15), 1},
           Case{"fill bytes before a marker",
                std::string("\xff\xd8\xff\xff\xff\xda\x00\x02\xff\xda\x00\x02", 12), 2},
           Case{"a segment longer than the file",
                std::string("\xff\xd8\xff\xe0\xff\xff\xff\xda\x00\x02", 10), 0},
           Case{"nothing counted after the end", std::string("\xff\xd8\xff\xd9\xff\xda\x00\x02", 8),
                0},
       }) {
    EXPECT_EQ(Count(Bytes(c.bytes)), c.scans) << c.what;
  }
}

TEST(JpegMarkers, FindsArithmeticCodingInTheFrameBeforeTheFirstScan) {
  // A start of image, an APP0 segment, then the given marker's segment.
  auto withSegment = [](char marker) {
    // The literal is split because "\x04ab" would be read as one long hex escape. The segment's
    // length of 4 covers its own two bytes and "ab"; the last FF introduces the marker added next.
    return std::string("\xff\xd8\xff\xe0\x00\x04"
                       "ab\xff",
                       9) +
           marker + std::string("\x00\x02", 2);
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool arithmetic;
  };
  // Only a frame ahead of the first scan counts, and only the first one: C2 followed by CA stays
  // false. A frame marker with half its length field is not taken as a frame.
  for (const Case& c : {
           Case{"baseline", withSegment('\xc0'), false},
           Case{"progressive", withSegment('\xc2'), false},
           Case{"lossless", withSegment('\xc3'), false},
           Case{"arithmetic, extended", withSegment('\xc9'), true},
           Case{"arithmetic, progressive", withSegment('\xca'), true},
           Case{"arithmetic, lossless", withSegment('\xcb'), true},
           Case{"arithmetic, differential", withSegment('\xcf'), true},
           // DHT, JPG and DAC share the range of frame markers but are none.
           Case{"only arithmetic conditioning", withSegment('\xcc'), false},
           Case{"a frame after the first scan",
                std::string("\xff\xd8\xff\xda\x00\x02\xff\xca\x00\x02", 10), false},
           Case{"the first frame decides", withSegment('\xc2') + std::string("\xff\xca\x00\x02", 4),
                false},
           Case{"a frame marker cut short", std::string("\xff\xd8\xff\xca\x00", 5), false},
           Case{"not a JPEG", "\x89PNG\r\n\xff\xca\x00\x02", false},
       }) {
    const std::vector<std::uint8_t> bytes = Bytes(c.bytes);
    EXPECT_EQ(IsArithmeticCodedJpeg(bytes.data(), bytes.size()), c.arithmetic) << c.what;
  }
}

}  // namespace
