// Crafted files that crashed the image library's decoders, or made them take
// gigabytes, run through the built tool: each ends by itself with status 1
// and one line of the tool's own, and an earlier filtered.tif stays as it
// was.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ToolRun.h"

namespace {

std::string BigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string BigEndian16(std::uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string LittleEndian32(std::uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8),
          static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

std::string LittleEndian16(std::uint16_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8)};
}

// A run-length TGA of 1 x 1 pixels whose image ID (255 bytes) runs past the
// end of its 33 bytes.
std::string TgaWithOverlongId() {
  std::string tga = {'\xff', 0, 10, 0, 0, 0, 0, 0};
  tga += LittleEndian16(0) + LittleEndian16(0) + LittleEndian16(1) + LittleEndian16(1);
  tga += {24, 0};
  tga.resize(33, '\0');
  return tga;
}

// An RGB PSD of 4 x 2 pixels, run-length coded, whose row byte counts
// (0xFFFF each) far exceed the rows.
std::string PsdWithOverlongRows() {
  std::string psd = "8BPS" + BigEndian16(1) + std::string(6, '\0') + BigEndian16(3) +
                    BigEndian32(2) + BigEndian32(4) + BigEndian16(8) + BigEndian16(3);
  psd += BigEndian32(0) + BigEndian32(0) + BigEndian32(0) + BigEndian16(1);
  for (int row = 0; row < 6; ++row) {
    psd += BigEndian16(0xFFFF);
  }
  for (int run = 0; run < 4; ++run) {
    psd += "\x03\x01\x02\x03\x04";
  }
  return psd;
}

// A version 2 PICT whose 8-bit pixel map declares a colour table of 0x8000
// entries and holds 11.
std::string PictWithShortColourTable() {
  std::string pict(512, '\0');
  pict += BigEndian16(0) + BigEndian16(0) + BigEndian16(0) + BigEndian16(8) + BigEndian16(8);
  pict += BigEndian16(0x0011) + BigEndian16(0x02FF) + BigEndian16(0x0C00);
  pict += BigEndian16(0xFFFE) + BigEndian16(0) + BigEndian32(0x00480000) +
          BigEndian32(0x00480000) + std::string(12, '\0');
  pict += BigEndian16(0x0098) + BigEndian16(0x8008);  // PackBitsRect, 8 bytes a row
  pict += BigEndian16(0) + BigEndian16(0) + BigEndian16(8) + BigEndian16(8);
  pict += BigEndian16(0) + BigEndian16(0) + BigEndian32(0) + BigEndian32(0x00480000) +
          BigEndian32(0x00480000) + BigEndian16(0) + BigEndian16(8) + BigEndian16(1) +
          BigEndian16(8) + std::string(12, '\0');
  pict += BigEndian32(0) + BigEndian16(0) + BigEndian16(0x7FFF);
  for (std::uint16_t entry = 0; entry < 11; ++entry) {
    pict += BigEndian16(entry) + BigEndian16(0xFFFF) + BigEndian16(0) + BigEndian16(0);
  }
  return pict;
}

// A Sun raster of width x 1 pixels at bpp bits; complete when pixels is
// true, else its 32-byte header and padding up to 96 bytes.
std::string SunRaster(std::uint32_t width, std::uint32_t bpp, bool pixels) {
  const std::uint32_t bytes = width * (bpp / 8);
  std::string ras = BigEndian32(0x59a66a95) + BigEndian32(width) + BigEndian32(1) +
                    BigEndian32(bpp) + BigEndian32(bytes) + BigEndian32(1) + BigEndian32(0) +
                    BigEndian32(0);
  ras.resize(pixels ? ras.size() + bytes : 96, '\0');
  return ras;
}

// A 24-bit BMP of fileBytes that declares width x 1 pixels.
std::string WideBmp(std::int32_t width, std::uint32_t fileBytes) {
  std::string bmp = "BM" + LittleEndian32(fileBytes) + LittleEndian32(0) + LittleEndian32(54);
  bmp += LittleEndian32(40) + LittleEndian32(static_cast<std::uint32_t>(width)) +
         LittleEndian32(1) + LittleEndian16(1) + LittleEndian16(24) + LittleEndian32(0) +
         LittleEndian32(0) + LittleEndian32(2835) + LittleEndian32(2835) + LittleEndian32(0) +
         LittleEndian32(0);
  bmp.resize(fileBytes, '\0');
  return bmp;
}

// An 8-plane IFF (ILBM) of 748 bytes that declares 30000 x 30000 pixels. The
// library cannot read an IFF header alone: the decoder's memory limit stops it.
std::string IffBomb() {
  std::string header = BigEndian16(30000) + BigEndian16(30000) + BigEndian16(0) +
                       BigEndian16(0) + std::string{8, 0, 0, 0} + BigEndian16(0) +
                       std::string{1, 1} + BigEndian16(30000) + BigEndian16(30000);
  std::string body = "ILBMBMHD" + BigEndian32(static_cast<std::uint32_t>(header.size())) +
                     header + "BODY" + BigEndian32(700) + std::string(700, '\0');
  return "FORM" + BigEndian32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string Pgm(unsigned width, unsigned height, std::size_t pixelBytes) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
         std::string(pixelBytes, '\x80');
}

struct HostileCase {
  const char* name;
  std::string contents;
  const char* ratio;
  std::string lastLine;  // the tool's line; a crash line ends where its cause starts
};

std::vector<HostileCase> HostileCases() {
  // A sanitizer build can find the fault first, and its report is then cut
  // short by the sandbox.
  const std::string crashed = "could not be decoded: the image library ";
  return {
      {"x.tga", TgaWithOverlongId(), "2", "File \"x.tga\" " + crashed},
      {"rows.psd", PsdWithOverlongRows(), "2", "File \"rows.psd\" " + crashed},
      {"table.pict", PictWithShortColourTable(), "2", "File \"table.pict\" " + crashed},
      {"wide.ras", SunRaster(65536, 24, true), "2", "File \"wide.ras\" " + crashed},
      // Small enough to fit in the memory of any machine that runs the tests,
      // so that the ratio refuses it.
      {"bomb.pgm", Pgm(20000, 20000, 64), "2",
       "File \"bomb.pgm\" declares 20000 x 20000 pixels at 8 bits, 400000000 bytes in a file of "
       "83 bytes: no real image is compressed that far.\n"},
      {"long.ras", SunRaster(300000000, 8, false), "1.8",
       "File \"long.ras\" declares 300000000 x 1 pixels at 8 bits, 300000000 bytes in a file of 96 "
       "bytes: no real image is compressed that far.\n"},
      {"wide.bmp", WideBmp(89478486, 2048), "2",
       "File \"wide.bmp\" declares 89478486 x 1 pixels at 24 bits, 268435460 bytes in a file of "
       "2048 bytes: no real image is compressed that far.\n"},
#if !defined(TAVIMO_SANITIZE)  // a sanitizer build sets no memory limit
      {"bomb.iff", IffBomb(), "2",
       "File \"bomb.iff\" could not be decoded within the 268435456 bytes of memory that a file "
       "of 748 bytes may take.\n"},
#endif
      // Small enough for its size, but its rows would wrap the library's pitch.
      {"wider.bmp", WideBmp(178956971, 40000), "1",
       "File \"wider.bmp\" holds 178956971 x 1 pixels at 24 bits: a row of 4294967296 bits or more "
       "is too long for the image library.\n"},
      // Decodes; the result's row would wrap the library's 32-bit pitch.
      {"row.pgm", Pgm(1000, 1, 1000), "600000",
       "Ratio 600000 turns 1000 x 1 pixels into 600000000 x 600000: a row of 8-bit pixels can be "
       "at most 536870911 pixels wide.\n"},
  };
}

TEST(HostileInput, EndsWithOneLineAndKeepsTheEarlierOutput) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    WriteFile(dir / c.name, c.contents);
    WriteFile(dir / "filtered.tif", "earlier output");

    const ToolRun run = RunTool(dir.path(), {c.name, c.ratio});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    ASSERT_EQ(run.out.back(), '\n');
    const std::string::size_type lastStart = run.out.rfind('\n', run.out.size() - 2) + 1;
    EXPECT_EQ(run.out.compare(lastStart, c.lastLine.size(), c.lastLine), 0) << run.out;
    // Only the library's framed reports may come before the tool's line.
    const std::string before = run.out.substr(0, lastStart);
    EXPECT_TRUE(before.empty() || before.rfind("\n*** ", 0) == 0) << run.out;
    EXPECT_LT(run.peakKilobytes, 300 * 1024);
    EXPECT_EQ(ReadFile(dir / "filtered.tif"), "earlier output");
    std::vector<std::string> expected = {c.name, "filtered.tif"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Names(), expected);
  }
}

}  // namespace
