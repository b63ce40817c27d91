// Crafted files that crashed the image library's decoders, made them loop or
// take gigabytes, and what the fuzzer found to do the same, each a file in
// cli/tests/hostile/, run through the built tool: each ends by itself with
// status 1 and one line of the tool's own, and an earlier filtered.tif stays
// as it was.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ToolRun.h"

namespace {

struct HostileFile {
  const char* name;  // in cli/tests/hostile/
  const char* ratio;
  std::string lastLine;  // the tool's line; a crash line ends where its cause starts
  bool needsMemoryLimit = false;  // a sanitizer build sets no memory limit
};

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
    cases.push_back(c.name);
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
    const std::string contents = ReadFile(HostilePath(c.name));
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
