// The tool run under the limits a cluster job or a container sets: a memory
// cgroup of its own, a file-size limit (ulimit -f), an address-space limit
// (ulimit -v) and a seccomp profile that refuses process_vm_readv. Each run
// writes the bytes of a run without limits, or ends with the line of the
// limit it met: the memory left, or the output's own size.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryCgroup.h"
#include "RefuseReadingOthers.h"
#include "TestBitmaps.h"
#include "ToolRun.h"

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

// The last line a run printed.
std::string LastLine(const std::string& out) {
  const std::size_t end = out.empty() ? 0 : out.size() - 1;
  const std::size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
  return start == std::string::npos || end == 0 ? out : out.substr(start + 1);
}

// Whether text is pattern, in which # stands for a number and @ for a file
// name (any text without a double quote).
bool Matches(const char* text, const char* pattern) {
  if (*pattern == '#' || *pattern == '@') {
    const auto fits = [pattern](char c) {
      return *pattern == '#' ? c >= '0' && c <= '9' : c != '"' && c != '\0';
    };
    for (const char* end = text; fits(*end); ++end) {
      if (Matches(end + 1, pattern + 1)) {
        return true;
      }
    }
    return false;
  }
  return *pattern == *text && (*pattern == '\0' || Matches(text + 1, pattern + 1));
}

// The lines of a run short of memory.
const char* const kMemoryLines[] = {
    "File \"@\" declares # x # pixels at # bits, # bytes in a file of # bytes: more than the # "
    "bytes of memory left.\n",
    "File \"@\" holds # x # pixels at # bits: there is not enough memory for them.\n",
    "File \"@\" is # bytes long: more than the # bytes of memory left.\n",
    "File \"@\" could not be decoded: the image library ran out of memory (# bytes were left).\n",
    "Cannot allocate a destination image of # x # pixels.\n",
    "Cannot write \"filtered.tif\": Cannot allocate memory.\n",
};

// A line that names a picture names its real size, never 0 x 0.
bool IsMemoryLine(const std::string& line) {
  if (line.find(" 0 x 0 pixels") != std::string::npos) {
    return false;
  }
  for (const char* pattern : kMemoryLines) {
    if (Matches(line.c_str(), pattern)) {
      return true;
    }
  }
  return false;
}

// A picture of smooth gradients, which every format keeps small.
Bitmap MakeGradient(unsigned width, unsigned height) {
  Bitmap bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24));
  for (unsigned y = 0; bitmap && y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      row[3 * x] = static_cast<BYTE>(x * 255 / width);
      row[3 * x + 1] = static_cast<BYTE>(y * 255 / height);
      row[3 * x + 2] = static_cast<BYTE>((x + y) % 256);
    }
  }
  return bitmap;
}

class MemoryLimits : public testing::Test {
 protected:
  void Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif, const std::string& name) {
    ASSERT_TRUE(bitmap);
    ASSERT_TRUE(FreeImage_Save(fif, bitmap, (dir / name).c_str(), 0));
  }

  ToolRun Run(const std::vector<std::string>& arguments, const ToolLimits& limits = {}) {
    unlink((dir / "filtered.tif").c_str());
    ToolRun run = RunTool(dir.path(), arguments, limits);
    EXPECT_EQ(run.err, "") << "nothing may reach standard error";
    return run;
  }

  // filtered.tif of a run without limits.
  std::string Unlimited(const std::vector<std::string>& arguments) {
    const ToolRun run = Run(arguments);
    EXPECT_EQ(run.status, 0) << run.out;
    return ReadFile(dir / "filtered.tif");
  }

  bool HasOutput() const { return access((dir / "filtered.tif").c_str(), F_OK) == 0; }

  // A run under limits either writes the bytes of one without, or ends
  // with a line of memory and no file.
  void ExpectBytesOrMemoryLine(const ToolRun& run, const std::string& expected) {
    if (run.status == 0) {
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "not the bytes of a free run";
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(IsMemoryLine(LastLine(run.out))) << run.out;
      EXPECT_FALSE(HasOutput());
    }
  }

  ScratchDirectory dir;
};

// A batch job's cgroup holds the page cache of every file it has read,
// which the kernel drops when the cgroup needs room.
TEST_F(MemoryLimits, CountsNoPageCacheTheCgroupCanDrop) {
  const MemoryCgroup cgroup(256 * kMiB);
  if (!cgroup.made()) {
    GTEST_SKIP() << cgroup.whyNot();
  }
  Save(MakeRandomBitmap(24, 64, 64, 3).get(), FIF_PNG, "small.png");
  const std::string expected = Unlimited({"small.png", "2"});
  // 400 MB read in the cgroup (not from a cache charged to this process's).
  const std::string cached = dir / "cache.bin";
  {
    const int file = open(cached.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::string block(kMiB, 'c');
    for (int i = 0; i < 400; ++i) {
      ASSERT_EQ(write(file, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(fdatasync(file), 0);
    ASSERT_EQ(posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(file);
  }
  // The cgroup is entered first, then the file read whole.
  ToolLimits limits;
  limits.inChild = [&] {
    const int file = cgroup.Enter() ? open(cached.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    static char block[1 << 20];
    ssize_t got = -1;
    while (file >= 0 && (got = read(file, block, sizeof block)) > 0) {
    }
    if (file >= 0) {
      close(file);
    }
    return got == 0;
  };
  const ToolRun run = Run({"small.png", "2"}, limits);
  EXPECT_GT(cgroup.PeakBytes(), 200 * kMiB) << "the file's cache was not the cgroup's";
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected);
}

// The tool holds the file's bytes while the decoder decodes them: a 400 MB
// BMP decodes to 400 MB more, which a 700 MiB cgroup cannot hold, and a
// 300 MiB one cannot hold even the file.
TEST_F(MemoryLimits, CountsItsOwnCopyOfTheInput) {
  Save(Bitmap(FreeImage_Allocate(11547, 11547, 24)).get(), FIF_BMP, "big.bmp");
  const char* declared =
      "File \"big.bmp\" declares 11547 x 11547 pixels at 24 bits, 400034268 bytes in a file of "
      "400034322 bytes: more than the # bytes of memory left.\n";
  const char* tooLong =
      "File \"big.bmp\" is 400034322 bytes long: more than the # bytes of memory left.\n";
  struct Case {
    std::uint64_t limit;
    const char* line;
  };
  for (const Case& c : {Case{700 * kMiB, declared}, Case{300 * kMiB, tooLong}}) {
    SCOPED_TRACE(c.limit);
    const MemoryCgroup cgroup(c.limit);
    if (!cgroup.made()) {
      GTEST_SKIP() << cgroup.whyNot();
    }
    ToolLimits limits;
    limits.inChild = [&] { return cgroup.Enter(); };
    const ToolRun run = Run({"big.bmp", "0.5"}, limits);
    EXPECT_TRUE(Matches(run.out.c_str(), c.line)) << run.out;
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(HasOutput());
  }
}

// A progressive JPEG's decoder holds every coefficient of the picture
// besides its bitmap, twice as much again at 4:4:4: in a cgroup that holds
// the bitmap alone, the kernel ends it, and the line says why.
TEST_F(MemoryLimits, SaysWhenTheKernelEndedTheDecoderForWantOfMemory) {
  Bitmap picture = MakeGradient(4000, 4000);
  ASSERT_TRUE(FreeImage_Save(FIF_JPEG, picture.get(), (dir / "progressive.jpg").c_str(),
                             JPEG_PROGRESSIVE | JPEG_SUBSAMPLING_444));
  const MemoryCgroup cgroup(90 * kMiB);
  if (!cgroup.made()) {
    GTEST_SKIP() << cgroup.whyNot();
  }
  ToolLimits limits;
  limits.inChild = [&] { return cgroup.Enter(); };
  const ToolRun run = Run({"progressive.jpg", "0.5"}, limits);
  EXPECT_TRUE(Matches(run.out.c_str(),
                      "File \"progressive.jpg\" could not be decoded: the image library ran out "
                      "of memory (# bytes were left).\n"))
      << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(HasOutput());
}

// The same where the kernel ends the decoder while the tool reads its rows:
// a decoder that takes ever more memory once it has offered them whole (an
// interlaced PNG's rows are offered once all are decoded; rows given back
// as they are decoded would leave the decoder room to grow within its data
// limit).
#if defined(HOSTILE_DECODER_PATH)
TEST_F(MemoryLimits, SaysWhenTheKernelEndedTheDecoderWhileItsRowsWereRead) {
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, MakeGradient(4000, 4000).get(), (dir / "flat.png").c_str(),
                             PNG_INTERLACED));
  const MemoryCgroup cgroup(120 * kMiB);
  if (!cgroup.made()) {
    GTEST_SKIP() << cgroup.whyNot();
  }
  ToolLimits limits;
  limits.inChild = [&] { return cgroup.Enter(); };
  // Enlarged on one thread, so that the tool reads rows for long after the
  // offer.
  limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH, "TAVIMO_THREADS=1"};
  limits.hostileAction = "grows-after-offer";
  const ToolRun run = Run({"flat.png", "2"}, limits);
  EXPECT_TRUE(Matches(run.out.c_str(),
                      "File \"flat.png\" could not be decoded: the image library ran out of "
                      "memory (# bytes were left).\n"))
      << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(HasOutput());
}
#endif

// A file-size limit is met by the output alone: the tool makes no file of
// its own, even where it cannot read the decoder's rows.
TEST_F(MemoryLimits, MeetsAFileSizeLimitOnlyWithItsOutput) {
  Save(MakeRandomBitmap(8, 512, 512, 4).get(), FIF_PNG, "camera.png");
  Save(MakeGradient(4000, 4000).get(), FIF_JPEG, "large.jpg");
  const std::string small = Unlimited({"camera.png", "0.01"});
  ASSERT_LT(small.size(), 1024u);
  const std::string large = Unlimited({"large.jpg", "0.5"});
  struct Case {
    const char* input;
    const char* ratio;
    rlim_t limitKilobytes;
    bool readRefused;
    const std::string* expected;  // nullptr: the output passes the limit
  };
  for (const Case& c : {
           Case{"camera.png", "0.01", 1, false, &small},
           Case{"camera.png", "0.01", 1, true, &small},
           Case{"large.jpg", "0.5", 40000, true, &large},
           Case{"large.jpg", "0.5", 100, false, nullptr},
           Case{"large.jpg", "0.5", 100, true, nullptr},
       }) {
    SCOPED_TRACE(std::string(c.input) + " under ulimit -f " + std::to_string(c.limitKilobytes) +
                 (c.readRefused ? ", process_vm_readv refused" : ""));
    ToolLimits limits;
    limits.fileSizeLimit = c.limitKilobytes * 1024;
    if (c.readRefused) {
      limits.inChild = RefuseReadingOtherProcesses;
    }
    const ToolRun run = Run({c.input, c.ratio}, limits);
    if (c.expected) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(ReadFile(dir / "filtered.tif") == *c.expected);
    } else {
      EXPECT_EQ(LastLine(run.out), "Cannot write \"filtered.tif\": File too large.\n") << run.out;
      EXPECT_EQ(run.status, 1);
      EXPECT_FALSE(HasOutput());
    }
  }
}

// Under an address-space limit every mapping counts: the writer's threads'
// stacks and the allocator's reserves for them too. Whatever the limit, the
// run writes its file or says that memory ran short. (The address
// sanitizer's shadow memory alone needs more than any of these.)
#if !defined(TAVIMO_SANITIZE)
bool LimitAddressSpace(rlim_t kilobytes) {
  const rlimit space{kilobytes * 1024, kilobytes * 1024};
  return setrlimit(RLIMIT_AS, &space) == 0;
}

TEST_F(MemoryLimits, WritesOrNamesMemoryUnderAnAddressSpaceLimit) {
  Save(MakeRandomBitmap(24, 4000, 4000, 9).get(), FIF_JPEG, "photo.jpg");
  Save(MakeGradient(4000, 4000).get(), FIF_PNG, "flat.png");
  const std::string enlarged = Unlimited({"photo.jpg", "3"});
  const std::string reduced = Unlimited({"flat.png", "0.5"});
  struct Case {
    const char* input;
    const char* ratio;
    const std::string& expected;
    bool readRefused;
    std::vector<rlim_t> limitsKilobytes;
  };
  for (const Case& c : {
           Case{"photo.jpg", "3", enlarged, false, {76000, 82000, 88000, 94000, 108000, 124000}},
           Case{"flat.png", "0.5", reduced, true, {60000, 70000, 80000, 90000, 100000, 120000}},
       }) {
    for (rlim_t kilobytes : c.limitsKilobytes) {
      SCOPED_TRACE(std::string(c.input) + " under ulimit -v " + std::to_string(kilobytes) +
                   (c.readRefused ? ", process_vm_readv refused" : ""));
      ToolLimits limits;
      const bool refused = c.readRefused;
      limits.inChild = [kilobytes, refused] {
        return (!refused || RefuseReadingOtherProcesses()) && LimitAddressSpace(kilobytes);
      };
      ExpectBytesOrMemoryLine(Run({c.input, c.ratio}, limits), c.expected);
    }
  }
}
#endif

// Where the tool cannot read the decoder's memory, the decoder sends its
// rows into the tool's: in a small cgroup the run writes its file or says
// that memory ran short.
TEST_F(MemoryLimits, TakesRowsItCannotReadWithinAMemoryCgroup) {
  Save(MakeRandomBitmap(24, 4000, 4000, 9).get(), FIF_JPEG, "photo.jpg");
  const std::string expected = Unlimited({"photo.jpg", "0.5"});
  for (std::uint64_t limit : {std::uint64_t{60000000}, 80 * kMiB, 160 * kMiB}) {
    SCOPED_TRACE(limit);
    const MemoryCgroup cgroup(limit);
    if (!cgroup.made()) {
      GTEST_SKIP() << cgroup.whyNot();
    }
    ToolLimits limits;
    limits.inChild = [&] { return cgroup.Enter() && RefuseReadingOtherProcesses(); };
    const ToolRun run = Run({"photo.jpg", "0.5"}, limits);
    ExpectBytesOrMemoryLine(run, expected);
#if !defined(TAVIMO_SANITIZE)
    // (The sanitizers' runtimes take tens of megabytes of their own.)
    if (limit == 160 * kMiB) {
      EXPECT_EQ(run.status, 0) << "room for the rows twice over";
    }
#endif
  }
}

// A decoder that sends its rows but keeps its own pages holds them twice:
// in an 800 MiB cgroup a 547 MB picture then ends with the line of memory,
// not with a process the kernel ended; a decoder that gives its pages back
// as it sends them leaves room for the file to be written.
#if defined(HOSTILE_DECODER_PATH)
TEST_F(MemoryLimits, EndsWithTheMemoryLineWhenTheDecoderKeepsRowsItSends) {
  {
    Bitmap flat(FreeImage_Allocate(13500, 13500, 24));
    ASSERT_TRUE(flat);
    std::memset(FreeImage_GetBits(flat.get()), 128,
                std::size_t{FreeImage_GetPitch(flat.get())} * 13500);
    Save(flat.get(), FIF_PNG, "flat.png");
  }
  const std::string expected = Unlimited({"flat.png", "0.5"});
  struct Case {
    const char* name;
    const char* action;  // of the stand-in decoder, or nullptr for the real one
    bool written;
  };
  for (const Case& c : {Case{"keeps its pages", "keeps-rows", false},
                        Case{"gives its pages back", nullptr, true}}) {
    SCOPED_TRACE(c.name);
    const MemoryCgroup cgroup(800 * kMiB);
    if (!cgroup.made()) {
      GTEST_SKIP() << cgroup.whyNot();
    }
    ToolLimits limits;
    limits.inChild = [&] { return cgroup.Enter() && RefuseReadingOtherProcesses(); };
    if (c.action) {
      limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
      limits.hostileAction = c.action;
    }
    const ToolRun run = Run({"flat.png", "0.5"}, limits);
    if (c.written) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected);
    } else {
      EXPECT_EQ(run.out,
                "File \"flat.png\" holds 13500 x 13500 pixels at 24 bits: there is not enough "
                "memory for them.\n");
      EXPECT_EQ(run.status, 1);
      EXPECT_FALSE(HasOutput());
    }
    EXPECT_LT(cgroup.PeakBytes(), 800 * kMiB);
  }
}
#endif

}  // namespace
