// Crafted files that crashed the image library's decoders, made them loop or
// take gigabytes, and what the fuzzer found to do the same, each a file in
// cli/tests/hostile/ or made here, run through the built tool: each ends by
// itself with status 1 and one line of the tool's own, and an earlier
// filtered.tif stays as it was.

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JpegCarriers.h"
#include "ManyScanJpeg.h"
#include "ToolRun.h"

namespace {

struct HostileFile {
  const char* name;  // in cli/tests/hostile/
  const char* ratio;
  std::string lastLine;           // the tool's line; a crash line ends where its cause starts
  bool needsMemoryLimit = false;  // a sanitizer build sets no memory limit
  // Makes the file, where it is not in cli/tests/hostile/.
  std::function<Bytes()> make = nullptr;
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A real 64 x 64 progressive JPEG, and one whose last scan is repeated 200
// times.
Bytes RealJpeg() { return MakeManyScanJpeg(64, 0); }
Bytes ManyScans() { return MakeManyScanJpeg(64, 200); }

// The SOC and SIZ segments of a J2K codestream of a width x height picture
// in 3 components of 8 bits, in one tile, padded with zeros to fileBytes.
Bytes Jpeg2000Header(std::uint32_t width, std::uint32_t height, std::size_t fileBytes) {
  Bytes file = {0xff, 0x4f, 0xff, 0x51, 0x00, 0x2f, 0x00, 0x00};
  for (std::uint32_t field : {width, height, 0u, 0u, width, height, 0u, 0u}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      file.push_back(static_cast<std::uint8_t>(field >> shift));
    }
  }
  file.insert(file.end(), {0x00, 0x03, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01});
  file.resize(fileBytes, 0);
  return file;
}

// A JPEG's start, comments up to fileBytes, and the frame header of an
// arithmetic-coded progressive picture of side x side colour pixels.
Bytes ArithmeticJpegHeader(std::uint32_t side, std::size_t fileBytes) {
  const Bytes frame = {0xff,
                       0xca,
                       0x00,
                       0x11,
                       0x08,
                       static_cast<std::uint8_t>(side >> 8),
                       static_cast<std::uint8_t>(side),
                       static_cast<std::uint8_t>(side >> 8),
                       static_cast<std::uint8_t>(side),
                       0x03,
                       0x01,
                       0x11,
                       0x00,
                       0x02,
                       0x11,
                       0x01,
                       0x03,
                       0x11,
                       0x01,
                       0xff,
                       0xd9};
  Bytes file = {0xff, 0xd8};
  while (file.size() + frame.size() < fileBytes) {
    const std::size_t comment =
        std::min<std::size_t>(65533, fileBytes - frame.size() - file.size() - 4);
    file.insert(file.end(), {0xff, 0xfe, static_cast<std::uint8_t>((comment + 2) >> 8),
                             static_cast<std::uint8_t>(comment + 2)});
    file.resize(file.size() + comment, 'x');
  }
  file.insert(file.end(), frame.begin(), frame.end());
  return file;
}

std::vector<HostileFile> HostileFiles() {
  // A sanitizer build can find the fault first, and its report is then cut
  // short by the sandbox.
  const std::string crashed = "could not be decoded: the image library ";
  return {
      // A run-length TGA of 1 x 1 pixels whose image ID (255 bytes) runs past
      // the end of its 33 bytes.
      {"x.tga", "2", "File \"x.tga\" " + crashed},
      // An RGB PSD of 4 x 2 pixels, run-length coded, whose row byte counts
      // (0xFFFF each) far exceed the rows.
      {"rows.psd", "2", "File \"rows.psd\" " + crashed},
      // A version 2 PICT whose 8-bit pixel map declares a colour table of
      // 0x8000 entries and holds 11.
      {"table.pict", "2", "File \"table.pict\" " + crashed},
      // A complete Sun raster of 65536 x 1 pixels at 24 bits.
      {"wide.ras", "2", "File \"wide.ras\" " + crashed},
      // A PGM header of 20000 x 20000 pixels with 64 of them: small enough to
      // fit in the memory of any machine that runs the tests, so that the
      // ratio refuses it.
      {"bomb.pgm", "2",
       "File \"bomb.pgm\" declares 20000 x 20000 pixels at 8 bits, 400000000 bytes in a file of "
       "83 bytes: no real image is compressed that far.\n"},
      // The 32-byte header of a Sun raster of 300000000 x 1 pixels at 8 bits,
      // padded to 96 bytes.
      {"long.ras", "1.8",
       "File \"long.ras\" declares 300000000 x 1 pixels at 8 bits, 300000000 bytes in a file of 96 "
       "bytes: no real image is compressed that far.\n"},
      // A 24-bit BMP of 2048 bytes that declares 89478486 x 1 pixels.
      {"wide.bmp", "2",
       "File \"wide.bmp\" declares 89478486 x 1 pixels at 24 bits, 268435460 bytes in a file of "
       "2048 bytes: no real image is compressed that far.\n"},
      // An 8-plane IFF (ILBM) of 748 bytes that declares 30000 x 30000 pixels.
      // The library cannot read an IFF header alone: the decoder's memory
      // limit stops it.
      {"bomb.iff", "2",
       "File \"bomb.iff\" could not be decoded within the 268435456 bytes of memory that a file "
       "of 748 bytes may take.\n",
       true},
      // A 24-bit BMP of 40000 bytes that declares 178956971 x 1 pixels: small
      // enough for its size, but its rows would wrap the library's pitch.
      {"wider.bmp", "1",
       "File \"wider.bmp\" holds 178956971 x 1 pixels at 24 bits: a row of 4294967296 bits or more "
       "is too long for the image library.\n"},
      // A flat 64 x 64 progressive JPEG whose last scan (a refinement of
      // every block) is repeated 200 times: at 8000 x 8000, 5,000 repeats in
      // 850 KB would keep the decoder busy for minutes.
      {"scans.jpg", "2",
       "File \"scans.jpg\" is a JPEG of more than 100 scans: no real one has so many.\n"},
      // A PGM of 1000 x 1 pixels that decodes; the result's row would wrap the
      // library's 32-bit pitch.
      {"row.pgm", "600000",
       "Ratio 600000 turns 1000 x 1 pixels into 600000000 x 600000: a row of 8-bit pixels can be "
       "at most 536870911 pixels wide.\n"},
      // Found by the fuzzer, named without an extension as it ran them: OpenEXR
      // headers with an attribute of gigabytes, which the library tries to
      // read whole (the allocation fails under the decoder's memory limit and
      // aborts, or its pages use up the CPU time), and with a channel list
      // that it never stops reading.
      {"exr-attribute-abort", "0.1", "File \"exr-attribute-abort\" " + crashed},
      {"exr-attribute-loop", "0.1", "File \"exr-attribute-loop\" " + crashed},
      {"exr-channels-loop", "0.1", "File \"exr-channels-loop\" " + crashed},
      // Made here. An 18-byte PGM header of 1 x 67108864 pixels: no file that
      // stores its pixels holds so few bytes for them.
      {"tall.pgm", "1",
       "File \"tall.pgm\" declares 1 x 67108864 pixels at 8 bits, 268435456 bytes in a file of 18 "
       "bytes: no real image is compressed that far.\n",
       false, [] { return Text("P5\n1 67108864\n255\n"); }},
      // The header of a flat J2K of 30000 x 30000 colour pixels in 988 bytes:
      // such a file took 9 s and 4.36 GB to decode.
      {"flat.j2k", "1",
       "File \"flat.j2k\" declares 30000 x 30000 pixels at 24 bits, 2700000000 bytes in a file of "
       "988 bytes: no real image is compressed that far.\n",
       false, [] { return Jpeg2000Header(30000, 30000, 988); }},
      // The header of an arithmetic-coded progressive JPEG of 24000 x 24000
      // colour pixels padded with comments to 122,000 bytes: such a file of 99
      // scans took 60 s and 1.7 GB before its memory ran out.
      {"arithmetic.jpg", "0.1",
       "File \"arithmetic.jpg\" declares 24000 x 24000 pixels at 24 bits, 1728000000 bytes in a "
       "file of 122000 bytes: no real image is compressed that far.\n",
       false, [] { return ArithmeticJpegHeader(24000, 122000); }},
      // The many-scan JPEG where the library decodes it along with another
      // file: as the picture of a JNG, as a JPEG's JFXX or Exif thumbnail,
      // as a TIFF's strip and as a PSD's thumbnail.
      {"scans.jng", "2",
       "File \"scans.jng\" holds a JPEG of more than 100 scans: no real one has so many.\n", false,
       [] { return JngOf(ManyScans(), 64, 64); }},
      {"jfxx.jpg", "2",
       "File \"jfxx.jpg\" holds a JPEG of more than 100 scans: no real one has so many.\n", false,
       [] { return JpegWithJfxxThumbnail(RealJpeg(), ManyScans()); }},
      {"exif.jpg", "2",
       "File \"exif.jpg\" holds a JPEG of more than 100 scans: no real one has so many.\n", false,
       [] { return JpegWithExifThumbnail(RealJpeg(), ManyScans()); }},
      // Inside a TIFF, libtiff refuses more than 100 scans itself.
      {"scans.tif", "2", "File \"scans.tif\" not found.\n", false,
       [] { return TiffWithJpegStrip(ManyScans(), 64, 64); }},
      {"thumbnail.psd", "2",
       "File \"thumbnail.psd\" holds a JPEG of more than 100 scans: no real one has so many.\n",
       false, [] { return PsdWithThumbnail(64, 64, ManyScans()); }},
  };
}

std::string HostilePath(const std::string& name) {
  return std::string(HOSTILE_INPUT_DIRECTORY) + "/" + name;
}

// Every file in the folder is a case: none is left there unrun.
TEST(HostileInput, EveryFileHasACase) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(HOSTILE_INPUT_DIRECTORY)) {
    const std::string name = entry.path().filename().string();
    if (name != ".gitattributes") {
      files.push_back(name);
    }
  }
  std::vector<std::string> cases;
  for (const HostileFile& c : HostileFiles()) {
    if (!c.make) {
      cases.push_back(c.name);
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(cases.begin(), cases.end());
  EXPECT_EQ(files, cases);
}

TEST(HostileInput, EndsWithOneLineAndKeepsTheEarlierOutput) {
  for (const HostileFile& c : HostileFiles()) {
#if defined(TAVIMO_SANITIZE)
    if (c.needsMemoryLimit) {
      continue;
    }
#endif
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    const Bytes made = c.make ? c.make() : Bytes();
    const std::string contents =
        c.make ? std::string(made.begin(), made.end()) : ReadFile(HostilePath(c.name));
    ASSERT_FALSE(contents.empty());
    WriteFile(dir / c.name, contents);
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
