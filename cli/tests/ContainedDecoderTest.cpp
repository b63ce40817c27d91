// The decoder taken over, simulated by a library preloaded into the tool
// (testing/HostileDecoder.cpp), and the tool run where the system refuses
// it things (a seccomp filter of the test's, resource limits, no /proc):
// each run ends with the main path's bytes or one clear line, in bounded
// time, and nothing the decoder says reaches the terminal raw.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <seccomp.h>

#include "ManyScanJpeg.h"
#include "RefuseReadingOthers.h"
#include "MinimalDng.h"
#include "TestBitmaps.h"
#include "ToolRun.h"

namespace {

class ContainedDecoder : public testing::Test {
 protected:
  void SetUp() override {
    // Large enough that the rows are fetched, resized and written on several
    // threads.
    Bitmap picture = MakeRandomBitmap(24, 1600, 1200, 12);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), (dir / "in.png").c_str(), 0));
    const ToolRun normal = RunTool(dir.path(), {"in.png", "1.5"});
    ASSERT_EQ(normal.status, 0) << normal.out;
    expected = ReadFile(dir / "filtered.tif");
    ASSERT_EQ(unlink((dir / "filtered.tif").c_str()), 0);
  }

  // Runs the tool on in.png; expects its usual bytes, or nothing written.
  ToolRun Run(const ToolLimits& limits, bool writes) {
    const ToolRun run = RunTool(dir.path(), {"in.png", "1.5"}, limits);
    if (writes) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "not the bytes of a normal run";
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(access((dir / "filtered.tif").c_str(), F_OK), 0) << "a file was written";
    }
    unlink((dir / "filtered.tif").c_str());
    return run;
  }

  ScratchDirectory dir;
  std::string expected;
};

#if !defined(TAVIMO_SANITIZE)
TEST_F(ContainedDecoder, EndsEveryHostileDecoderWithOneLine) {
  const std::string notDecoded = "File \"in.png\" could not be decoded: ";
  struct Case {
    const char* action;
    std::string out;
    bool writes;
  };
  for (const Case& c : {
           Case{"wait-detecting", notDecoded + "the image library took too long.\n", false},
           Case{"wait", notDecoded + "the image library took too long.\n", false},
           Case{"spin", notDecoded + "the image library used up its CPU time.\n", false},
           // From the header read on, which once had the time of the whole
           // budget: the header the tool read itself sets the time.
           Case{"wait-header", notDecoded + "the image library took too long.\n", false},
           Case{"spin-header", notDecoded + "the image library used up its CPU time.\n", false},
           Case{"map-shared", notDecoded + "the image library attempted a forbidden system call.\n",
                false},
           Case{"bad-address", notDecoded + "the image library gave an inconsistent result.\n",
                false},
           Case{"escapes",
                "\n*** PNG Format\ntitle \\x1b]0;owned\\x07 clear \\x1b[2J done ***\n"
                "\n*** PNG Format\ncsi \\x9b2J, \\xc2\\x9b2J, \xe0\\x82\\x9b2J\n"
                "    File \"in.png\" not found. ***\n",
                true},
           Case{"after-result", "", true},
           Case{"prints", "", true},
       }) {
    SCOPED_TRACE(c.action);
    ToolLimits limits;
    limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
    limits.hostileAction = c.action;
    const ToolRun run = Run(limits, c.writes);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.peakKilobytes, 200000);
  }
  // A decoder that floods the terminal with reports, empty ones or short
  // ones, also once it has told the tool some of its rows, is ended once
  // they pass the cap; every report counts its frame.
  const std::string flooded = notDecoded + "the image library reported more than 262144 bytes.\n";
  for (const char* flood : {"flood-empty", "flood-short", "stream-floods"}) {
    SCOPED_TRACE(flood);
    ToolLimits limits;
    limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
    limits.hostileAction = flood;
    const ToolRun run = Run(limits, false);
    ASSERT_GE(run.out.size(), flooded.size());
    EXPECT_EQ(run.out.substr(run.out.size() - flooded.size()), flooded);
    EXPECT_LE(run.out.size(), (256u << 10) + flooded.size());
    EXPECT_GT(run.out.size(), (255u << 10));
    EXPECT_EQ(run.out.substr(0, 16), "\n*** PNG Format\n");
  }
  // A decoder that claims another size than the file's header declares (far
  // more than a small file may hold) does not make the tool touch that
  // memory.
  Bitmap small = MakeRandomBitmap(8, 16, 16, 2);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, small.get(), (dir / "in.png").c_str(), 0));
  ToolLimits limits;
  limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
  limits.hostileAction = "lie";
  const ToolRun lie = RunTool(dir.path(), {"in.png", "2"}, limits);
  EXPECT_EQ(lie.out, notDecoded + "the image library gave an inconsistent result.\n");
  EXPECT_EQ(lie.status, 1);
  EXPECT_LT(lie.peakKilobytes, 100000);
}

// The decoder process of the tool running as pid, once it catches SIGUSR1;
// -1 if none does within a minute.
pid_t DecoderCatchingUsr1(pid_t tool) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string children =
      "/proc/" + std::to_string(tool) + "/task/" + std::to_string(tool) + "/children";
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t decoder = static_cast<pid_t>(std::atol(ReadFile(children).c_str()));
    const std::string status =
        decoder > 0 ? ReadFile("/proc/" + std::to_string(decoder) + "/status") : "";
    const std::string::size_type caught = status.find("SigCgt:");
    if (caught != std::string::npos &&
        (std::stoull(status.substr(caught + 7), nullptr, 16) >> (SIGUSR1 - 1) & 1) != 0) {
      return decoder;
    }
    usleep(2000);
  }
  return -1;
}

// The input truncated while it is decoded (the stand-in decoder waits for
// the test's signal): the run decodes the bytes it read at the start, and
// nothing is taken from under the tool or the decoder.
TEST_F(ContainedDecoder, DecodesWhatItReadWhenTheInputShrinks) {
  ToolLimits limits;
  limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
  limits.hostileAction = "wait-for-usr1";
  RunningTool tool(dir.path(), {"in.png", "1.5"}, limits);
  const pid_t decoder = DecoderCatchingUsr1(tool.pid());
  ASSERT_GT(decoder, 0) << "no decoder waits for the signal";
  ASSERT_EQ(truncate((dir / "in.png").c_str(), 100), 0);
  ASSERT_EQ(kill(decoder, SIGUSR1), 0);
  const ToolRun run = tool.Wait();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "not the bytes of a normal run";
}

// A decoder that ends while the tool still reads its rows, once the top of
// the picture is resized and written and those rows given back: the run
// ends with the line of an inconsistent result and leaves no file, not even
// a temporary.
TEST_F(ContainedDecoder, EndsWithOneLineAndNoFileWhenTheDecoderEndsMidway) {
  Bitmap picture = MakeRandomBitmap(24, 5000, 4000, 21);
  ASSERT_TRUE(FreeImage_Save(FIF_BMP, picture.get(), (dir / "big.bmp").c_str(), 0));
  for (const char* ratio : {"0.5", "2"}) {
    SCOPED_TRACE(ratio);
    ToolLimits limits;
    limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
    limits.hostileAction = "dies-handing-over";
    const ToolRun run = RunTool(dir.path(), {"big.bmp", ratio}, limits);
    EXPECT_EQ(run.out,
              "File \"big.bmp\" could not be decoded: the image library gave an inconsistent "
              "result.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      files.push_back(entry.path().filename());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"big.bmp", "in.png"}));
  }
}
#endif

// As Yama's ptrace_scope 2 and some container profiles do: the tool cannot
// read the decoder's memory, and the decoder hands its rows over itself.
TEST_F(ContainedDecoder, GivesTheSameBytesWhenTheDecodersMemoryCannotBeRead) {
  ToolLimits limits;
  limits.inChild = RefuseReadingOtherProcesses;
  EXPECT_EQ(Run(limits, true).out, "");
}

#if !defined(TAVIMO_SANITIZE)
// The CRC of a PNG chunk: over its type and data.
std::uint32_t ChunkCrc(const std::string& typeAndData) {
  std::uint32_t crc = 0xffffffffu;
  for (const char byte : typeAndData) {
    crc ^= static_cast<std::uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
  }
  return ~crc;
}

std::string Big32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  return Big32(static_cast<std::uint32_t>(data.size())) + type + data +
         Big32(ChunkCrc(type + data));
}

// A PNG whose header declares a width x height RGB picture, padded with a
// private chunk to a size that may hold so many pixels; its one row of image
// data is all a decoder that reads the header alone needs.
std::string PngDeclaring(std::uint32_t width, std::uint32_t height, std::size_t padding) {
  const std::string header = Big32(width) + Big32(height) + std::string("\x08\x02\0\0\0", 5);
  // zlib's stored block of one empty filter byte, and its Adler-32.
  const std::string data("\x78\x01\x01\x01\x00\xfe\xff\x00\x00\x01\x00\x01", 12);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) +
         Chunk("tvPd", std::string(padding, '\0')) + Chunk("IDAT", data) + Chunk("IEND", "");
}

// A decoder that offers a picture far larger than the channel's buffer has
// room for the give-backs of, and then never reads them, or tells its rows
// as it decodes them and never reads the give-backs or the pacing: the run
// goes on and writes the file a decoder that reads them gives. (The rows
// are address space never written, read as zeros, and take no memory.)
TEST(ContainedInput, WritesTheFileWhenTheDecoderStopsReading) {
  ScratchDirectory dir;
  WriteFile(dir / "in.png", PngDeclaring(28000, 28000, 1u << 20));
  std::string expected;
  for (const char* action : {"zero-rows", "zero-rows-unread", "stream-unread zero-rows"}) {
    SCOPED_TRACE(action);
    ToolLimits limits;
    limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
    limits.hostileAction = action;
    // A run that waits on the decoder ends here (the timer outlives exec).
    limits.inChild = [] {
      alarm(120);
      return true;
    };
    const ToolRun run = RunTool(dir.path(), {"in.png", "0.1"}, limits);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.status, 0);
    const std::string written = ReadFile(dir / "filtered.tif");
    if (expected.empty()) {
      expected = written;
    } else {
      EXPECT_TRUE(written == expected) << "not the bytes of a decoder that reads";
    }
  }
}
#endif

// Usual on shared clusters: the address space limited to 16 GiB. (The
// address sanitizer's shadow memory alone needs more.)
#if !defined(TAVIMO_SANITIZE)
TEST_F(ContainedDecoder, WorksUnderAnAddressSpaceLimit) {
  ToolLimits limits;
  limits.inChild = [] {
    const rlimit space{rlim_t{16} << 30, rlim_t{16} << 30};
    return setrlimit(RLIMIT_AS, &space) == 0;
  };
  EXPECT_EQ(Run(limits, true).out, "");
}
#endif

// libwebp decodes a lossy picture of 512 pixels or more on a second thread.
// (AddressSanitizer reads /proc/self/maps as each thread starts, which the
// sandbox refuses.)
#if !defined(TAVIMO_SANITIZE)
TEST(ContainedInput, DecodesWhatTheLibraryStartsThreadsFor) {
  ScratchDirectory dir;
  Bitmap picture = MakeRandomBitmap(24, 640, 512, 5);
  ASSERT_TRUE(FreeImage_Save(FIF_WEBP, picture.get(), (dir / "in.webp").c_str(), 0));
  const ToolRun run = RunTool(dir.path(), {"in.webp", "1"});
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run.status, 0);
  Bitmap inProcess(FreeImage_Load(FIF_WEBP, (dir / "in.webp").c_str(), 0));
  Bitmap written(FreeImage_Load(FIF_TIFF, (dir / "filtered.tif").c_str(), 0));
  ASSERT_TRUE(inProcess && written);
  EXPECT_TRUE(PixelRows(written.get()) == PixelRows(inProcess.get()));
  // libwebp fails as if the file were damaged when its thread cannot start
  // (under a process limit, say): the line says why.
  ToolLimits limits;
  limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
  limits.hostileAction = "no-threads";
  const ToolRun noThreads = RunTool(dir.path(), {"in.webp", "1"}, limits);
  const std::string line =
      "File \"in.webp\" could not be decoded: the image library could not start the "
      "thread it decodes with.\n";
  ASSERT_GE(noThreads.out.size(), line.size());
  EXPECT_EQ(noThreads.out.substr(noThreads.out.size() - line.size()), line);
  EXPECT_EQ(noThreads.status, 1);
}
#endif

// The environment could make openjpeg start a thread for every CPU.
TEST_F(ContainedDecoder, KeepsTheEnvironmentFromTheDecoder) {
  Bitmap picture = MakeRandomBitmap(24, 64, 48, 3);
  ASSERT_TRUE(FreeImage_Save(FIF_J2K, picture.get(), (dir / "in.j2k").c_str(), 0));
  const ToolRun plain = RunTool(dir.path(), {"in.j2k", "2"});
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string bytes = ReadFile(dir / "filtered.tif");
  ToolLimits limits;
  limits.environment = {"OPJ_NUM_THREADS=4"};
  const ToolRun threaded = RunTool(dir.path(), {"in.j2k", "2"}, limits);
  EXPECT_EQ(threaded.status, 0) << threaded.out;
  EXPECT_TRUE(ReadFile(dir / "filtered.tif") == bytes);
}

// A header the tool does not read itself (XPM's) gets the time of a pass
// over the file for its read, not that of the whole budget (which was 45
// minutes for these 60 bytes), and a J2K's decoding the time its SIZ
// declares.
#if !defined(TAVIMO_SANITIZE)
TEST_F(ContainedDecoder, GivesAWaitingHeaderReadTheTimeOfItsFormat) {
  WriteFile(dir / "tiny.xpm",
            "/* XPM */\nstatic char *x[] = {\n\"2 1 1 1\",\n\"a c #000000\",\n\"aa\"\n};\n");
  Bitmap picture = MakeRandomBitmap(24, 64, 48, 3);
  ASSERT_TRUE(FreeImage_Save(FIF_J2K, picture.get(), (dir / "small.j2k").c_str(), 0));
  for (const auto& [name, action] :
       {std::pair<std::string, const char*>{"tiny.xpm", "wait-header"}, {"small.j2k", "wait"}}) {
    ToolLimits limits;
    limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
    limits.hostileAction = action;
    const ToolRun run = RunTool(dir.path(), {name, "2"}, limits);
    EXPECT_EQ(run.out,
              "File \"" + name + "\" could not be decoded: the image library took too long.\n");
    EXPECT_EQ(run.status, 1);
  }
}
#endif

// Forks inChild to see whether it can run here at all (it needs root).
bool CanRun(const std::function<bool()>& inChild) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(inChild() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A chroot or container without /proc: the same bytes, and the memory checks
// still hold. (The address sanitizer's runtime cannot start without /proc.)
#if !defined(TAVIMO_SANITIZE)
TEST_F(ContainedDecoder, WorksWithoutProc) {
  const auto noProc = [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && access("/proc/self", F_OK) != 0;
  };
  if (!CanRun(noProc)) {
    GTEST_SKIP() << "cannot hide /proc here (needs root)";
  }
  ToolLimits limits;
  limits.inChild = noProc;
  EXPECT_EQ(Run(limits, true).out, "");
  const ToolRun huge = RunTool(dir.path(), {"in.png", "2000"}, limits);
  EXPECT_EQ(huge.out, "Ratio 2000 turns 1600 x 1200 pixels into 3200000 x 2400000: 23040000000000 "
                      "bytes of pixels, more than the 4294967295 bytes a TIFF file can hold.\n");
  EXPECT_EQ(huge.status, 1);
}
#endif

// Thread creation failing, as under a process limit: fewer threads, the same
// bytes.
TEST_F(ContainedDecoder, WorksWhenThreadsCannotBeStarted) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the tool as an unprivileged user";
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "in.png").c_str(), 0644), 0);
  ToolLimits limits;
  limits.inChild = [] {
    // The tool and its decoder, and one thread more. The limit counts every
    // process of the user, so the user is one no other test runs as.
    constexpr uid_t kUnusedUser = 65533;
    const rlimit processes{3, 3};
    return setgid(kUnusedUser) == 0 && setuid(kUnusedUser) == 0 &&
           setrlimit(RLIMIT_NPROC, &processes) == 0;
  };
  EXPECT_EQ(Run(limits, true).out, "");
}

// A few hundred bytes of repeated scans would keep the decoder busy for
// minutes; a real progressive JPEG has a handful.
TEST(ContainedInput, RefusesAJpegOfTooManyScans) {
  ScratchDirectory dir;
  const std::vector<std::uint8_t> crafted = MakeManyScanJpeg(800, 5000);
  WriteFile(dir / "many.jpg", std::string(crafted.begin(), crafted.end()));
  const ToolRun run = RunTool(dir.path(), {"many.jpg", "0.5"});
  EXPECT_EQ(run.out,
            "File \"many.jpg\" is a JPEG of more than 100 scans: no real one has so many.\n");
  EXPECT_EQ(run.status, 1);
  const std::vector<std::uint8_t> real = MakeManyScanJpeg(800, 0);
  WriteFile(dir / "real.jpg", std::string(real.begin(), real.end()));
  const ToolRun progressive = RunTool(dir.path(), {"real.jpg", "0.5"});
  EXPECT_EQ(progressive.status, 0) << progressive.out;
}

// An input that never ends is read only so far.
TEST(ContainedInput, StopsReadingAStreamThatNeverEnds) {
  ScratchDirectory dir;
  const ToolRun run = RunTool(dir.path(), {"/dev/zero", "2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("File \"/dev/zero\" is a stream of more than "), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" bytes, the most that is read from a pipe or device.\n"),
            std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

#if !defined(TAVIMO_SANITIZE)
// A pids cgroup that holds at most `most` tasks, inside this process's own
// (root, with a writable cgroup file system): its directory, or "" where
// none can be made.
std::string MakePidsCgroup(unsigned most) {
  std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
  const std::string words((std::istreambuf_iterator<char>(controllers)),
                          std::istreambuf_iterator<char>());
  const bool unified = words.find("pids") != std::string::npos;
  std::ifstream list("/proc/self/cgroup");
  std::string line;
  std::string directory;
  while (std::getline(list, line)) {
    const std::string prefix = unified ? "0::" : ":pids:";
    const std::size_t at = line.find(prefix);
    if (at != std::string::npos && (!unified || at == 0)) {
      directory =
          (unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/pids") + line.substr(at + prefix.size());
    }
  }
  if (directory.empty()) {
    return "";
  }
  static int made = 0;
  directory += "/sandbox-threads-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  if (mkdir(directory.c_str(), 0755) != 0) {
    return "";
  }
  std::ofstream limit(directory + "/pids.max");
  limit << most << std::flush;
  if (!limit) {
    rmdir(directory.c_str());
    return "";
  }
  return directory;
}

// Runs in the child that becomes the tool: joins cgroup (unless ""), and
// becomes nobody when asked.
bool JoinAndBecome(const std::string& cgroup, bool nobody) {
  if (!cgroup.empty()) {
    std::ofstream procs(cgroup + "/cgroup.procs");
    procs << getpid() << std::flush;
    if (!procs) {
      return false;
    }
  }
  return !nobody || (setgid(65534) == 0 && setuid(65534) == 0);
}

// A decoder that starts threads without end, through the C library or with
// raw clone calls, as root and as nobody, and in a pids cgroup where one can
// be made: it holds no more than the tool lets it start, ends with one line,
// and the next run in the same cgroup is not touched.
TEST_F(ContainedDecoder, EndsADecoderThatFloodsTheMachineWithThreads) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "in.png").c_str(), 0644), 0);
  const std::string line =
      "File \"in.png\" could not be decoded: the image library tried to start more than 8 "
      "threads.\n";
  for (const bool nobody : {false, true}) {
    if (nobody && geteuid() != 0) {
      continue;  // this user already is the unprivileged case
    }
    for (const char* flood : {"flood-threads", "flood-clone"}) {
      SCOPED_TRACE(std::string(flood) + (nobody ? " as nobody" : " as this user"));
      // Room for this many runs at once beside the flood: the tool, its
      // decoder and its writers each.
      const std::string cgroup = MakePidsCgroup(64);
      if (cgroup.empty()) {
        std::printf("no pids cgroup can be made here (needs root): the flood runs without one\n");
      }
      ToolLimits limits;
      limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
      limits.hostileAction = flood;
      limits.inChild = [&] { return JoinAndBecome(cgroup, nobody); };
      const ToolRun run = Run(limits, false);
      EXPECT_EQ(run.out, line);
      EXPECT_EQ(run.err, "");
      if (!cgroup.empty()) {
        // The tool, its decoder and the threads it let the decoder start.
        EXPECT_LE(std::stoul(ReadFile(cgroup + "/pids.peak")), 2u + 8u);
        ToolLimits next;
        next.inChild = [&] { return JoinAndBecome(cgroup, nobody); };
        EXPECT_EQ(Run(next, true).out, "");
        EXPECT_EQ(rmdir(cgroup.c_str()), 0);
      }
    }
  }
}

// Every readable range of process pid's memory, through /proc (root, or a
// process this one may trace); "" when it cannot be read.
std::string MemoryOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  std::string bytes;
  std::string line;
  while (memory >= 0 && std::getline(maps, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[5] = "";
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3 ||
        permissions[0] != 'r' || line.find("[vvar") != std::string::npos) {
      continue;
    }
    std::string range(end - start, '\0');
    const ssize_t got = pread(memory, range.data(), range.size(), static_cast<off_t>(start));
    bytes.append(range, 0, got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  if (memory >= 0) {
    close(memory);
  }
  return bytes;
}

// The caller's environment holds a secret: the decoder holds none of it,
// neither in its own view of its memory nor in what /proc shows of it.
TEST_F(ContainedDecoder, LeavesNoTraceOfTheEnvironmentInTheDecoder) {
  const std::string mark =
      "hunter2-" + std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string backwards(mark.rbegin(), mark.rend());
  ToolLimits limits;
  limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH, "SANDBOX_TEST_SECRET=" + mark};
  limits.hostileAction = "look-for " + backwards;
  RunningTool tool(dir.path(), {"in.png", "1.5"}, limits);
  const pid_t decoder = DecoderCatchingUsr1(tool.pid());
  ASSERT_GT(decoder, 0) << "no decoder waits for the signal";
  const std::string environment = ReadFile("/proc/" + std::to_string(decoder) + "/environ");
  EXPECT_EQ(environment.find(mark), std::string::npos);
  EXPECT_EQ(environment.find("SANDBOX_TEST_SECRET"), std::string::npos);
  EXPECT_EQ(environment.find_first_not_of('\0'), std::string::npos) << environment;
  // Nor any descriptor but its standard three and its channel (the listener
  // of its thread starts is the tool's alone).
  std::vector<std::string> descriptors;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(decoder) + "/fd")) {
    descriptors.push_back(entry.path().filename());
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3"}));
  const std::string memory = MemoryOf(decoder);
  if (memory.empty()) {
    std::printf("cannot read the decoder's memory here (needs root): its own search counts\n");
  }
  EXPECT_EQ(memory.find(mark), std::string::npos) << "the secret is in the decoder's memory";
  ASSERT_EQ(kill(decoder, SIGUSR1), 0);
  const ToolRun run = tool.Wait();
  EXPECT_EQ(run.out, "\n*** PNG Format\nthe mark is not in memory ***\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "not the bytes of a normal run";
}

// A caller that ignores SIGCHLD, or ignores or blocks SIGXCPU (both survive
// exec), changes no line: the tool still learns how its decoder ended.
TEST_F(ContainedDecoder, NamesHowTheDecoderEndedWhateverSignalsTheCallerIgnores) {
  const std::string notDecoded = "File \"in.png\" could not be decoded: ";
  struct Case {
    const char* action;
    std::string out;
  };
  // How the caller leaves the signals: SIGCHLD and SIGXCPU ignored, SIGXCPU
  // alone ignored, SIGXCPU blocked.
  enum class Caller { kIgnoresBoth, kIgnoresCpuSignal, kBlocksCpuSignal };
  for (const Caller caller :
       {Caller::kIgnoresBoth, Caller::kIgnoresCpuSignal, Caller::kBlocksCpuSignal}) {
    for (const Case& c : {
             Case{"", ""},
             Case{"exec", notDecoded + "the image library attempted a forbidden system call.\n"},
             Case{"spin", notDecoded + "the image library used up its CPU time.\n"},
         }) {
      SCOPED_TRACE(std::string(c.action) + ", caller " + std::to_string(static_cast<int>(caller)));
      ToolLimits limits;
      limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH};
      limits.hostileAction = c.action;
      limits.inChild = [caller] {
        sigset_t cpu;
        sigemptyset(&cpu);
        sigaddset(&cpu, SIGXCPU);
        switch (caller) {
          case Caller::kIgnoresBoth:
            return std::signal(SIGCHLD, SIG_IGN) != SIG_ERR &&
                   std::signal(SIGXCPU, SIG_IGN) != SIG_ERR;
          case Caller::kIgnoresCpuSignal:
            return std::signal(SIGXCPU, SIG_IGN) != SIG_ERR;
          case Caller::kBlocksCpuSignal:
            return sigprocmask(SIG_BLOCK, &cpu, nullptr) == 0;
        }
        return false;
      };
      EXPECT_EQ(Run(limits, c.out.empty()).out, c.out);
    }
  }
}

// Where the system gives the tool no way to count the decoder's threads (a
// filter above the tool already has a listener, as some container managers
// install), or no way to let a counted one go on (a kernel before 5.5): the
// decoder may start none, a picture that needs none gives the same bytes
// and one that does gives the line of a thread that cannot start. Where the
// decoder cannot hand its count over: its sandbox line.
TEST_F(ContainedDecoder, RefusesThreadsWhereTheyCannotBeCounted) {
  ToolLimits listened;
  listened.inChild = [] {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    const bool loaded = filter &&
                        seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(acct), 0) == 0 &&
                        seccomp_load(filter) == 0;
    // Kept open across exec: the listener lasts while a descriptor does.
    const int listener = loaded ? seccomp_notify_fd(filter) : -1;
    seccomp_release(filter);
    return listener >= 0 && fcntl(listener, F_SETFD, 0) == 0;
  };
  EXPECT_EQ(Run(listened, true).out, "");
  Bitmap picture = MakeRandomBitmap(24, 640, 512, 5);
  ASSERT_TRUE(FreeImage_Save(FIF_WEBP, picture.get(), (dir / "in.webp").c_str(), 0));
  const ToolRun webp = RunTool(dir.path(), {"in.webp", "1"}, listened);
  const std::string noThread =
      "File \"in.webp\" could not be decoded: the image library could not start the thread it "
      "decodes with.\n";
  ASSERT_GE(webp.out.size(), noThread.size());
  EXPECT_EQ(webp.out.substr(webp.out.size() - noThread.size()), noThread);
  EXPECT_EQ(webp.status, 1);

  // As a kernel before 5.5 answers the tool's letting a thread start go on,
  // and as a listener that cannot be read.
  for (const unsigned long request : {SECCOMP_IOCTL_NOTIF_SEND, SECCOMP_IOCTL_NOTIF_RECV}) {
    SCOPED_TRACE(request);
    ToolLimits unanswered;
    unanswered.inChild = [request] {
      scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
      const bool ok = filter &&
                      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(ioctl), 1,
                                       SCMP_A1(SCMP_CMP_EQ, request)) == 0 &&
                      seccomp_load(filter) == 0;
      seccomp_release(filter);
      return ok;
    };
    const ToolRun refused = RunTool(dir.path(), {"in.webp", "1"}, unanswered);
    ASSERT_GE(refused.out.size(), noThread.size());
    EXPECT_EQ(refused.out.substr(refused.out.size() - noThread.size()), noThread);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Run(unanswered, true).out, "");
  }

  ToolLimits noHandOver;
  noHandOver.inChild = [] {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    const bool ok = filter &&
                    seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(sendmsg), 0) == 0 &&
                    seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
  };
  EXPECT_EQ(Run(noHandOver, false).out,
            "File \"in.png\" could not be decoded: its sandbox could not be set up.\n");
}
// libraw demosaics on an OpenMP team, of a thread for every CPU unless told
// fewer (here the caller asks for 16): the decoder tells it few enough to
// stay within the threads it may start. (The library decodes the DNG to 48
// bits a pixel, which the tool then refuses.)
TEST(ContainedInput, DecodesACameraRawFileWithinItsThreads) {
  ScratchDirectory dir;
  const std::vector<std::uint8_t> dng = MakeMinimalDng(512, 4);
  WriteFile(dir / "in.dng", std::string(dng.begin(), dng.end()));
  Bitmap inProcess(FreeImage_Load(FIF_RAW, (dir / "in.dng").c_str(), 0));
  ASSERT_TRUE(inProcess) << "the library does not read the DNG";
  ASSERT_EQ(FreeImage_GetBPP(inProcess.get()), 48u);
  ToolLimits limits;
  limits.environment = {"OMP_NUM_THREADS=16"};
  const ToolRun run = RunTool(dir.path(), {"in.dng", "0.5"}, limits);
  EXPECT_EQ(run.out, "Unsupported color mode.\n");
  EXPECT_EQ(run.status, 1);
}
#endif

}  // namespace
