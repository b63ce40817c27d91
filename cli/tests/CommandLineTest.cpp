// The built tool, run in a scratch directory as a user would run it.

#include <signal.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTargets.h"
#include "ReferenceScaleBitmap.h"
#include "ScaleBitmap.h"
#include "TestBitmaps.h"
#include "ToolRun.h"

namespace {

const std::string kUsage = "Usage : tavimo <input_file> <ratio (double)>\n";

// Gives each test a scratch directory of its own, which the tool runs in, so filtered.tif there
// can come from that test alone. Tests go through Run, which adds the check of standard error to
// each run.
class CommandLine : public testing::Test {
 protected:
  ToolRun Run(const std::vector<std::string>& arguments, const ToolLimits& limits = {}) {
    ToolRun run = RunTool(dir.path(), arguments, limits);
    EXPECT_EQ(run.err, "") << "nothing may reach standard error";
    return run;
  }

  // Saves bitmap under name in the scratch directory and returns its path.
  std::string Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif, const std::string& name) {
    const std::string path = dir / name;
    EXPECT_TRUE(FreeImage_Save(fif, bitmap, path.c_str(), 0));
    return path;
  }

  Bitmap LoadOutput() {
    return Bitmap(FreeImage_Load(FIF_TIFF, (dir / "filtered.tif").c_str(), 0));
  }

  bool HasOutput() const { return access((dir / "filtered.tif").c_str(), F_OK) == 0; }

  ScratchDirectory dir;
};

TEST_F(CommandLine, PrintsUsageForAWrongArgumentCount) {
  // The program name counts too, so these are argc 1, 2 and 4; 3 alone is accepted.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"in.png"}, {"in.png", "2", "extra"}}) {
    const ToolRun run = Run(arguments);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.status, 2);
  }
  EXPECT_FALSE(HasOutput());
}

// TAVIMO_KERNEL for each kernel this machine runs, and unset (automatic).
std::vector<std::optional<std::string>> EveryKernelSetting() {
  std::vector<std::optional<std::string>> settings = {std::nullopt};
  for (KernelTarget target : RunnableKernelTargets()) {
    settings.emplace_back(KernelTargetName(target));
  }
  return settings;
}

// Checks size, depth, pixels, resolution and grey order against a separately computed picture,
// under each kernel setting. The new sizes are spelt out as numbers: 33 x 9 at 1.37 is 45.21 x
// 12.33, hence 45 x 12, and 5 x 3 at 0.5 gives 2 x 1. The ratios "2.5x" and " 1" cover trailing
// text and a leading blank.
TEST_F(CommandLine, WritesTheResizedImage) {
  struct Case {
    unsigned bpp;
    FREE_IMAGE_FORMAT fif;
    const char* name;  // a PNG named .jpg is still read as a PNG
    const char* ratio;
    unsigned width, height, newWidth, newHeight;
  };
  for (const Case& c : {Case{24, FIF_PNG, "photo.jpg", "2.5x", 6, 4, 15, 10},
                        Case{8, FIF_BMP, "grey.bmp", "0.5", 5, 3, 2, 1},
                        Case{24, FIF_TIFF, "same.tif", " 1", 7, 5, 7, 5},
                        Case{8, FIF_PNG, "odd.png", "1.37", 33, 9, 45, 12},
                        Case{24, FIF_PNG, "banded.png", "0.61", 1300, 700, 793, 427}}) {
    Bitmap source = MakeRandomBitmap(c.bpp, c.width, c.height, c.width);
    // The two axes differ, so a swap of X and Y would show.
    FreeImage_SetDotsPerMeterX(source.get(), 3937);
    FreeImage_SetDotsPerMeterY(source.get(), 1969);
    Save(source.get(), c.fif, c.name);
    Bitmap expected(ReferenceScaleBitmap(source.get(), c.newWidth, c.newHeight));

    for (const std::optional<std::string>& kernel : EveryKernelSetting()) {
      SCOPED_TRACE(std::string(c.name) + " on kernel " + kernel.value_or("(automatic)"));
      ToolLimits limits;
      limits.kernel = kernel;
      const ToolRun run = Run({c.name, c.ratio}, limits);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.status, 0);

      Bitmap output = LoadOutput();
      ASSERT_TRUE(output);
      EXPECT_EQ(FreeImage_GetWidth(output.get()), c.newWidth);
      EXPECT_EQ(FreeImage_GetHeight(output.get()), c.newHeight);
      EXPECT_EQ(FreeImage_GetBPP(output.get()), c.bpp);
      EXPECT_EQ(PixelRows(output.get()), PixelRows(expected.get()));
      // TIFF keeps the resolution per centimetre, so it comes back within one.
      EXPECT_NEAR(FreeImage_GetDotsPerMeterX(output.get()), 3937, 1);
      EXPECT_NEAR(FreeImage_GetDotsPerMeterY(output.get()), 1969, 1);
      if (c.bpp == 8) {
        EXPECT_EQ(FreeImage_GetColorType(output.get()), FIC_MINISBLACK);
      }
      // Otherwise the next run could pass on the file this one left.
      unlink((dir / "filtered.tif").c_str());
    }
  }
}

// Expects a named kernel that cannot run to stop the tool with a line saying why, instead of
// falling back to another one. Some cases are added at run time, as the kernels that were built
// and that the CPU supports differ between machines.
TEST_F(CommandLine, RefusesAKernelItCannotRun) {
  Save(MakeRandomBitmap(8, 16, 16, 2).get(), FIF_PNG, "in.png");
  std::string runnable;
  for (KernelTarget target : RunnableKernelTargets()) {
    runnable += (runnable.empty() ? "" : ", ") + std::string(KernelTargetName(target));
  }
  struct Case {
    std::string kernel;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"foo", "TAVIMO_KERNEL=\"foo\" names no kernel; the kernels are baseline, avx2, avx512.\n"},
      {"AVX2", "TAVIMO_KERNEL=\"AVX2\" names no kernel; the kernels are baseline, avx2, avx512.\n"},
  };
  for (KernelTarget target : AllKernelTargets()) {
    const std::string name = KernelTargetName(target);
    if (!IsKernelTargetBuilt(target)) {
      cases.push_back({name, "TAVIMO_KERNEL=\"" + name +
                                 "\": this build lacks that kernel; it runs " + runnable + ".\n"});
    } else if (!CpuHasKernelTargetFeatures(target)) {
      cases.push_back({name, "TAVIMO_KERNEL=\"" + name +
                                 "\": this CPU cannot run that kernel; it runs " + runnable +
                                 ".\n"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    ToolLimits limits;
    limits.kernel = c.kernel;
    const ToolRun run = Run({"in.png", "2"}, limits);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(HasOutput());
    // The kernel is checked at the start, before the input is even looked for.
    EXPECT_EQ(Run({"missing.png", "2"}, limits).out, c.expected);
  }
  // Empty means automatic, as unset does.
  ToolLimits empty;
  empty.kernel = "";
  EXPECT_EQ(Run({"in.png", "2"}, empty).status, 0);
  EXPECT_TRUE(HasOutput());
}

// A new file asks for 0666, and the umask 027 takes away group write and all access for others,
// which leaves 0640. A save that kept the 0600 of a private temporary file would fail here.
TEST_F(CommandLine, GivesTheOutputTheModeOfANewFile) {
  Save(MakeRandomBitmap(8, 4, 4, 1).get(), FIF_PNG, "in.png");
  ToolLimits limits;
  limits.umask = 027;
  ASSERT_EQ(Run({"in.png", "2"}, limits).status, 0);
  struct stat info {};
  ASSERT_EQ(stat((dir / "filtered.tif").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// One depth above, one below and one sample type outside the 8-bit and 24-bit pixels the tool
// resizes: 32-bit colour, 1-bit, and 16-bit grey. Each file loads, so the refusal comes from the
// colour mode check and not the loader.
TEST_F(CommandLine, RefusesUnsupportedImages) {
  Bitmap rgba(FreeImage_Allocate(4, 4, 32));
  Bitmap grey16(FreeImage_AllocateT(FIT_UINT16, 4, 4, 16));
  Bitmap mono(FreeImage_Allocate(8, 8, 1));
  for (auto [bitmap, name] : {std::pair{rgba.get(), "rgba.png"},
                              {grey16.get(), "grey16.png"},
                              {mono.get(), "mono.bmp"}}) {
    SCOPED_TRACE(name);
    Save(bitmap, name == std::string("mono.bmp") ? FIF_BMP : FIF_PNG, name);
    const ToolRun run = Run({name, "2"});
    EXPECT_EQ(run.out, "Unsupported color mode.\n");
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_FALSE(HasOutput());
}

// Three kinds of failure: no such file, a file in no known format, and a PNG cut in half. The %
// signs in the first name must come out unchanged, which fails if the name is ever used as a
// format string.
TEST_F(CommandLine, SaysWhyAnInputCannotBeLoaded) {
  WriteFile(dir / "notes.txt", "not an image\n");
  Bitmap source = MakeRandomBitmap(24, 20, 20, 5);
  const std::string png = ReadFile(Save(source.get(), FIF_PNG, "whole.png"));
  WriteFile(dir / "damaged.png", png.substr(0, png.size() / 2));

  struct Case {
    const char* name;
    std::string expected;
  };
  for (const Case& c : {
           Case{"missing%d%s.png", "File \"missing%d%s.png\" not found.\n"},
           Case{"missing.nosuchformat", "File \"missing.nosuchformat\" not found.\n"},
           Case{"notes.txt", "File \"notes.txt\" is not in an image format that can be read.\n"},
       }) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Run({c.name, "2"});
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.status, 1);
  }

  const ToolRun damaged = Run({"damaged.png", "2"});
  // rfind from position 0 can match at the start alone, so this is a prefix test. The library's
  // own wording between the prefix and the ending is left open.
  EXPECT_EQ(damaged.out.rfind("\n*** PNG Format\n", 0), 0u) << damaged.out;
  const std::string ending = " ***\nFile \"damaged.png\" not found.\n";
  // Must stop the test: a shorter output would make the subtraction below wrap round and substr
  // throw.
  ASSERT_GE(damaged.out.size(), ending.size());
  EXPECT_EQ(damaged.out.substr(damaged.out.size() - ending.size()), ending) << damaged.out;
  EXPECT_EQ(damaged.status, 1);
  EXPECT_FALSE(HasOutput());
}

// Nobody reads the messages (tavimo x 1 | true): a JPEG cut short still
// decodes, with the library's report, and the run that wrote its file ends
// with 0, not with SIGPIPE.
TEST_F(CommandLine, KeepsItsResultWhenNobodyReadsItsMessages) {
  Bitmap source = MakeRandomBitmap(24, 64, 48, 6);
  const std::string jpeg = ReadFile(Save(source.get(), FIF_JPEG, "whole.jpg"));
  WriteFile(dir / "cut.jpg", jpeg.substr(0, jpeg.size() * 3 / 4));
  // A first run with a reader proves that this input does cause a message; without one the second
  // run would test nothing.
  EXPECT_NE(Run({"cut.jpg", "1"}).out, "") << "no report to write";
  ASSERT_EQ(unlink((dir / "filtered.tif").c_str()), 0);
  ToolLimits limits;
  limits.inChild = [] {
    // Standard output becomes a pipe whose reading end is already closed, so the first write fails
    // with EPIPE, and raises SIGPIPE where that is not ignored.
    int ends[2];
    return pipe(ends) == 0 && close(ends[0]) == 0 && dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
  };
  const ToolRun run = Run({"cut.jpg", "1"}, limits);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(HasOutput());
}

// A pipe gives its bytes once, so a tool that opened the input again, say to detect the format and
// then to decode, would hang or get nothing.
TEST_F(CommandLine, ReadsANamedPipeOnce) {
  Bitmap source = MakeRandomBitmap(24, 40, 30, 11);
  const std::string png = ReadFile(Save(source.get(), FIF_PNG, "source.png"));
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The writer sends the file once and closes; the tool must not wait for more.
  std::thread writer([&] { WriteFile(dir / "pipe", png); });
  // Opening a pipe to write waits for a reader, which is why the writer has a thread of its own.
  const ToolRun run = Run({"pipe", "2"});
  // Joined before the checks: an ASSERT returns early, and destroying a thread not yet joined ends
  // the program.
  writer.join();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
  Bitmap output = LoadOutput();
  ASSERT_TRUE(output);
  Bitmap expected(ReferenceScaleBitmap(source.get(), 80, 60));
  EXPECT_EQ(PixelRows(output.get()), PixelRows(expected.get()));
}

TEST_F(CommandLine, NamesAMissingFileOfAnyLength) {
  // The library copies names into buffers of its own; this one passes them by.
  const std::string name =
      std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(196, 'c') + ".png";
  // The name is 200 + 1 + 200 + 1 + 200 = 602 characters, but each part stays within the usual 255
  // for a file name, so the system reports it missing and not too long.
  const ToolRun run = Run({name, "2"});
  EXPECT_EQ(run.out, "File \"" + name + "\" not found.\n");
  EXPECT_EQ(run.status, 1);
}

// "abc" reads as 0, while "inf" and "nan" are read as such and refused for not being finite. At
// 0.002 the sides come to 1.28 and 0.96, hence 1 x 0: one side that vanishes is enough. 1e10 must
// show its sizes in full digits, though they fit no 32-bit integer.
TEST_F(CommandLine, RefusesRatiosThatGiveNoUsableSize) {
  Save(MakeRandomBitmap(8, 640, 480, 6).get(), FIF_PNG, "in.png");
  struct Case {
    const char* ratio;
    const char* expected;
  };
  for (const Case& c : {
           Case{"abc", "Invalid ratio \"abc\": it must be a finite number greater than 0.\n"},
           Case{"0", "Invalid ratio \"0\": it must be a finite number greater than 0.\n"},
           Case{"-1", "Invalid ratio \"-1\": it must be a finite number greater than 0.\n"},
           Case{"inf", "Invalid ratio \"inf\": it must be a finite number greater than 0.\n"},
           Case{"nan", "Invalid ratio \"nan\": it must be a finite number greater than 0.\n"},
           Case{"0.001", "Ratio 0.001 turns 640 x 480 pixels into 0 x 0: "
                         "each side must be from 1 to 2147483647 pixels.\n"},
           Case{"0.002", "Ratio 0.002 turns 640 x 480 pixels into 1 x 0: "
                         "each side must be from 1 to 2147483647 pixels.\n"},
           Case{"1e10", "Ratio 1e10 turns 640 x 480 pixels into 6400000000000 x 4800000000000: "
                        "each side must be from 1 to 2147483647 pixels.\n"},
       }) {
    SCOPED_TRACE(c.ratio);
    const ToolRun run = Run({"in.png", c.ratio});
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_FALSE(HasOutput());
}

// Large enough that the automatic count starts several resize bands and TIFF
// workers (on a machine with more than one CPU).
TEST_F(CommandLine, WritesTheSameBytesOnAnyNumberOfThreads) {
  const Bitmap source = MakeRandomBitmap(24, 600, 400, 12);
  Save(source.get(), FIF_PNG, "in.png");
  ToolLimits automatic;
  automatic.environment = {"TAVIMO_THREADS"};
  ASSERT_EQ(Run({"in.png", "4"}, automatic).status, 0);
  const std::string expected = ReadFile(dir / "filtered.tif");
  ASSERT_FALSE(expected.empty());
  // Zero and empty must work as well as plain counts, and 4096 is the largest that does: the next
  // test sees 4097 refused.
  for (const char* setting : {"1", "2", "7", "0", "", "4096"}) {
    SCOPED_TRACE(setting);
    std::remove((dir / "filtered.tif").c_str());
    ToolLimits limits;
    limits.environment = {std::string("TAVIMO_THREADS=") + setting};
    const ToolRun run = Run({"in.png", "4"}, limits);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    // Plain == inside EXPECT_TRUE, as EXPECT_EQ would print both files when they differ.
    EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "the bytes differ";
  }
}

// Unlike the ratio, the setting must be digits and nothing else: a sign, a blank, a suffix, a
// fraction or a hex prefix is refused, not read as far as it goes. The long run of nines is too
// large for 64 bits, so it must not wrap into the accepted range.
TEST_F(CommandLine, RefusesABadThreadsSettingBeforeReadingTheInput) {
  Save(MakeRandomBitmap(8, 16, 16, 13).get(), FIF_PNG, "in.png");
  for (const char* setting :
       {"abc", "-1", "+2", " 2", "2 ", "2x", "1.5", "4097", "99999999999999999999999", "0x10"}) {
    SCOPED_TRACE(setting);
    ToolLimits limits;
    limits.environment = {std::string("TAVIMO_THREADS=") + setting};
    const ToolRun run = Run({"in.png", "2"}, limits);
    EXPECT_EQ(run.out, std::string("TAVIMO_THREADS=\"") + setting +
                           "\" is not a number of threads: use a whole number, 0 for automatic.\n");
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_FALSE(HasOutput());
  // Checked before the ratio, and so before anything is read.
  ToolLimits limits;
  // Setting, file and ratio are all bad, and the line about the setting comes out alone.
  limits.environment = {"TAVIMO_THREADS=x"};
  EXPECT_EQ(
      Run({"missing.png", "abc"}, limits).out,
      "TAVIMO_THREADS=\"x\" is not a number of threads: use a whole number, 0 for automatic.\n");
}

// Checked before anything is resized: a TIFF file's offsets are 32-bit.
TEST_F(CommandLine, RefusesAResultLargerThanATiffFileCanHold) {
  Save(MakeRandomBitmap(24, 64, 64, 7).get(), FIF_PNG, "in.png");
  struct Case {
    const char* ratio;
    const char* line;
  };
  // At 591.3 a side is 64 * 591.3 = 37843.2, cut to 37843, and 37843 * 37843 * 3 = 4296277947
  // bytes, just over the limit. At 2000000 the width of 128000000 still passes the row limit of
  // 178956970 for 24 bits, so the file size is what refuses it, and the product needs 64-bit
  // arithmetic.
  for (const Case& c :
       {Case{"2000000", "Ratio 2000000 turns 64 x 64 pixels into 128000000 x 128000000: "
                        "49152000000000000 bytes of pixels, more than the 4294967295 bytes a TIFF "
                        "file can hold.\n"},
        Case{"591.3", "Ratio 591.3 turns 64 x 64 pixels into 37843 x 37843: 4296277947 bytes of "
                      "pixels, more than the 4294967295 bytes a TIFF file can hold.\n"}}) {
    const ToolRun run = Run({"in.png", c.ratio});
    EXPECT_EQ(run.out, c.line);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(HasOutput());
  }
}

// A memory cgroup of limitBytes inside this process's own (root, with a
// writable cgroup file system): its directory, or "" where none can be made.
std::string MakeMemoryCgroup(std::uint64_t limitBytes) {
  // Lines read "0::/path" under cgroup v2 and "9:memory:/path" under v1, where the number varies.
  std::ifstream list("/proc/self/cgroup");
  std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
  std::string words((std::istreambuf_iterator<char>(controllers)),
                    std::istreambuf_iterator<char>());
  const bool unified = words.find("memory") != std::string::npos;
  std::string line;
  std::string directory;
  while (std::getline(list, line)) {
    const std::string prefix = unified ? "0::" : ":memory:";
    const std::size_t at = line.find(prefix);
    // The v2 prefix must open the line; the v1 one follows the hierarchy number. So "0::/jobs"
    // gives /sys/fs/cgroup/jobs and "9:memory:/jobs" gives /sys/fs/cgroup/memory/jobs.
    if (at != std::string::npos && (unified ? at == 0 : true)) {
      directory =
          (unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory") + line.substr(at + prefix.size());
    }
  }
  if (directory.empty()) {
    return "";
  }
  directory += "/tavimo-test-" + std::to_string(getpid());
  if (mkdir(directory.c_str(), 0755) != 0) {
    return "";
  }
  std::ofstream limit(directory + (unified ? "/memory.max" : "/memory.limit_in_bytes"));
  limit << limitBytes << std::flush;
  if (!limit) {
    rmdir(directory.c_str());
    return "";
  }
  return directory;
}

// The writer's least need (one thread's rows and encoded chunk, here two
// rows of 96 MiB) does not fit a 192 MiB cgroup: the line before any work.
TEST_F(CommandLine, ReportsADestinationWhoseBuffersDoNotFit) {
  // 64 << 20 is 67108864 pixels; at 1.5 that is 100663296, one byte each, so a row of the result
  // is 96 MiB.
  Bitmap wide(FreeImage_Allocate(64 << 20, 1, 8));
  ASSERT_TRUE(wide);
  Save(wide.get(), FIF_BMP, "wide.bmp");
  const std::string cgroup = MakeMemoryCgroup(std::uint64_t{192} << 20);
  if (cgroup.empty()) {
    GTEST_SKIP() << "no memory cgroup can be made here (needs root)";
  }
  ToolLimits limits;
  // Runs in the tool's process, so getpid() names that one and it puts itself under the limit; the
  // test program stays outside.
  limits.inChild = [&] {
    std::ofstream procs(cgroup + "/cgroup.procs");
    procs << getpid() << std::flush;
    return static_cast<bool>(procs);
  };
  const ToolRun run = Run({"wide.bmp", "1.5"}, limits);
  // A cgroup can be removed once no process is left in it, so this comes after the run has ended.
  rmdir(cgroup.c_str());
  EXPECT_EQ(run.out, "Cannot allocate a destination image of 100663296 x 1 pixels.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(HasOutput());
}

// The file the library's TIFF writer makes of the whole resized bitmap,
// though the tool never holds that bitmap: every kernel, several thread
// counts, grey ramps either way, a colour palette (resized as grey levels),
// odd widths, rows in strips of many and of one, chunks that end mid-picture.
TEST_F(CommandLine, WritesTheLibrarysFileOfTheWholeResizedBitmap) {
  struct Case {
    unsigned bpp;
    FREE_IMAGE_COLOR_TYPE colours;  // of an 8-bit source
    unsigned width, height;
    double ratio;
    const char* ratioText;
  };
  for (const Case& c :
       {Case{24, FIC_RGB, 1001, 700, 1.37, "1.37"}, Case{8, FIC_MINISBLACK, 333, 901, 2.0, "2"},
        Case{8, FIC_MINISWHITE, 777, 301, 0.5, "0.5"}, Case{8, FIC_PALETTE, 65, 47, 3.3, "3.3"},
        Case{24, FIC_RGB, 5003, 61, 0.7, "0.7"}}) {
    Bitmap source = MakeRandomBitmap(c.bpp, c.width, c.height, c.width + c.bpp);
    if (c.bpp == 8 && c.colours != FIC_MINISBLACK) {
      RGBQUAD* palette = FreeImage_GetPalette(source.get());
      // A falling grey ramp makes white the minimum. With a rising green instead, entry 0 is 255,
      // 0, 255, which is no grey, so the library calls the palette a colour one.
      for (int i = 0; i < 256; ++i) {
        const BYTE level = static_cast<BYTE>(255 - i);
        palette[i].rgbRed = level;
        palette[i].rgbGreen = c.colours == FIC_PALETTE ? static_cast<BYTE>(i) : level;
        palette[i].rgbBlue = level;
      }
    }
    ASSERT_EQ(FreeImage_GetColorType(source.get()), c.colours);
    FreeImage_SetDotsPerMeterX(source.get(), 2835);
    FreeImage_SetDotsPerMeterY(source.get(), 1181);
    Save(source.get(), FIF_BMP, "in.bmp");
    const auto newWidth = static_cast<unsigned>(c.width * c.ratio);
    const auto newHeight = static_cast<unsigned>(c.height * c.ratio);
    // One kernel makes the expected bitmap, so the runs below also compare the kernels with each
    // other.
    Bitmap whole(ScaleBitmap(source.get(), newWidth, newHeight, KernelTarget::Baseline));
    ASSERT_TRUE(whole);
    Save(whole.get(), FIF_TIFF, "library.tif");
    const std::string expected = ReadFile(dir / "library.tif");
    for (const std::optional<std::string>& kernel : EveryKernelSetting()) {
      for (const char* threads : {"1", "2", "7"}) {
        SCOPED_TRACE(testing::Message()
                     << c.width << " x " << c.height << " at " << c.ratioText << ", kernel "
                     << kernel.value_or("(automatic)") << ", " << threads << " threads");
        ToolLimits limits;
        limits.kernel = kernel;
        limits.environment = {std::string("TAVIMO_THREADS=") + threads};
        const ToolRun run = Run({"in.bmp", c.ratioText}, limits);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "the bytes differ";
      }
    }
  }
}

// Starts from a directory that holds in.png alone, so a test can list exactly what may be there
// after a save that failed. A leftover temporary file would show up as an extra name.
class FailedSave : public CommandLine {
 protected:
  void SetUp() override {
    // Random pixels keep the TIFF writer's compression from shrinking it.
    Save(MakeRandomBitmap(24, 150, 150, 8).get(), FIF_PNG, "in.png");
  }

  // filtered.tif as it was, and nothing else beside the input.
  void ExpectEarlierOutputIntact(const std::string& earlier) {
    EXPECT_EQ(ReadFile(dir / "filtered.tif"), earlier);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"filtered.tif", "in.png"}));
  }
};

TEST_F(FailedSave, LeavesTheEarlierOutputOverAFileSizeLimit) {
  WriteFile(dir / "filtered.tif", "earlier output");
  // An ignored signal stays ignored in a program that is started, so both settings are tried: the
  // outcome must not depend on them, and with the default left in force the signal would kill the
  // tool.
  for (bool ignoreSignal : {true, false}) {
    SCOPED_TRACE(ignoreSignal ? "SIGXFSZ ignored" : "SIGXFSZ default");
    ToolLimits limits;
    // The result is 300 x 300 pixels at 3 bytes, 270000 bytes, well over these 65536.
    limits.fileSizeLimit = 64 * 1024;
    limits.ignoreFileSizeSignal = ignoreSignal;
    const ToolRun run = Run({"in.png", "2"}, limits);
    EXPECT_NE(run.out.find("Cannot write \"filtered.tif\": File too large.\n"), std::string::npos)
        << run.out;
    // The first failed write stops the encoding: one report at most.
    EXPECT_EQ(run.out.find("\n*** ", run.out.find("\n*** ") + 1), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 1);
    ExpectEarlierOutputIntact("earlier output");
  }
}

TEST_F(FailedSave, LeavesADirectoryNamedLikeTheOutput) {
  ASSERT_EQ(mkdir((dir / "filtered.tif").c_str(), 0755), 0);
  WriteFile(dir / "filtered.tif/keep", "kept");
  const ToolRun run = Run({"in.png", "2"});
  EXPECT_EQ(run.out, "Cannot write \"filtered.tif\": Is a directory.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(dir / "filtered.tif/keep"), "kept");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"filtered.tif", "in.png"}));
}

// Bytes the process has written so far, from /proc/PID/io.
long long BytesWritten(pid_t pid) {
  // Each line is a name and a number, as in "wchar: 4096", so the loop takes them in pairs. wchar
  // counts the bytes handed to write calls, whether or not they have reached the disk.
  std::istringstream io(ReadFile("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") {
      return value;
    }
  }
  return -1;
}

TEST_F(FailedSave, LeavesTheEarlierOutputWhenKilledMidSave) {
  // About 36 MB of TIFF to write, which takes a good fraction of a second.
  Save(MakeRandomBitmap(24, 2000, 1500, 10).get(), FIF_BMP, "large.bmp");
  WriteFile(dir / "filtered.tif", "earlier output");
  RunningTool tool(dir.path(), {"large.bmp", "2"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Past 1 MiB the save is under way with far more still to come. The deadline keeps a tool that
  // writes nothing from holding up the test for good.
  while (BytesWritten(tool.pid()) < (1 << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(tool.pid(), SIGKILL);
  const ToolRun run = tool.Wait();
  ASSERT_EQ(run.status, 128 + SIGKILL) << "the save ended before it could be interrupted";
  EXPECT_EQ(ReadFile(dir / "filtered.tif"), "earlier output");
  // The unfinished file never had a name.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"filtered.tif", "in.png", "large.bmp"}));
}

// Saving by replacing the name leaves the link's target alone, whereas opening filtered.tif for
// writing would follow the link and overwrite it.
TEST_F(CommandLine, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  Save(MakeRandomBitmap(8, 4, 4, 9).get(), FIF_PNG, "in.png");
  WriteFile(dir / "target", "not to be touched");
  ASSERT_EQ(symlink("target", (dir / "filtered.tif").c_str()), 0);
  ASSERT_EQ(Run({"in.png", "2"}).status, 0);
  EXPECT_EQ(ReadFile(dir / "target"), "not to be touched");
  struct stat info {};
  // lstat looks at the name itself; stat would follow a link and see a regular file either way.
  ASSERT_EQ(lstat((dir / "filtered.tif").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_TRUE(LoadOutput());
}

}  // namespace
