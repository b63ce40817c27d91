// A decoder that tells the tool its rows as it decodes them, simulated by
// the stand-in preloaded into the tool (testing/HostileDecoder.cpp, its
// stream- actions): told rightly, the tool writes the bytes of a plain run,
// on one thread and on several; told wrongly, or cut off, it ends with one
// line, in bounded time, and leaves the earlier filtered.tif as it was and
// nothing half written beside it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "RefuseReadingOthers.h"
#include "TestBitmaps.h"
#include "ToolRun.h"

// The sanitizer builds cannot preload the stand-in (their runtimes must come
// first).
#if !defined(TAVIMO_SANITIZE)
namespace {

// Large enough that the writer has rows to resize and write long before the
// last one is final.
constexpr unsigned kWidth = 1200;
constexpr unsigned kHeight = 900;

const char kEarlierOutput[] = "earlier output";

struct Picture {
  const char* name;
  FREE_IMAGE_FORMAT fif;
};

void PrintTo(const Picture& picture, std::ostream* out) { *out << picture.name; }

const Picture kPictures[] = {{"in.png", FIF_PNG}, {"in.jpg", FIF_JPEG}};

// Writes the pictures into dir: the same random colour pixels as an RGB PNG
// and as a JPEG.
void MakePictures(const ScratchDirectory& dir) {
  Bitmap picture = MakeRandomBitmap(24, kWidth, kHeight, 31);
  for (const Picture& p : kPictures) {
    ASSERT_TRUE(FreeImage_Save(p.fif, picture.get(), (dir / p.name).c_str(), 0));
  }
}

// The tool's environment and limits for action on threads ("" for
// automatic): the stand-in preloaded, and an end to a run that would wait
// forever (the timer outlives exec).
ToolLimits StandIn(const std::string& action, const std::string& threads) {
  ToolLimits limits;
  limits.environment = {"LD_PRELOAD=" HOSTILE_DECODER_PATH,
                        threads.empty() ? "TAVIMO_THREADS" : "TAVIMO_THREADS=" + threads};
  limits.hostileAction = action;
  limits.inChild = [] {
    alarm(120);
    return true;
  };
  return limits;
}

std::string NotDecoded(const std::string& name, const std::string& why) {
  return "File \"" + name + "\" could not be decoded: the image library " + why + ".\n";
}

struct StreamCase {
  const char* action;
  int status;
  // What the tool prints for the picture of that name and format.
  std::function<std::string(const std::string& name, FREE_IMAGE_FORMAT fif)> out;
  bool writes;  // the bytes of a plain run; otherwise the earlier file is kept
  // The tool cannot read the decoder's memory and is sent the rows.
  bool rowsSent = false;
};

std::vector<StreamCase> StreamCases() {
  const auto nothing = [](const std::string&, FREE_IMAGE_FORMAT) { return std::string(); };
  const auto inconsistent = [](const std::string& name, FREE_IMAGE_FORMAT) {
    return NotDecoded(name, "gave an inconsistent result");
  };
  return {
      {"stream-slow", 0, nothing, true},
      {"stream-slow", 0, nothing, true, true},
      {"stream-unread", 0, nothing, true},
      {"stream-reports-late", 0,
       [](const std::string&, FREE_IMAGE_FORMAT fif) {
         return std::string("\n*** ") + FreeImage_GetFormatFromFIF(fif) +
                " Format\nlate \\x1b[2J report ***\n";
       },
       true},
      // The library's report, then the line of the decoder's end.
      {"stream-reports-late dies", 1,
       [](const std::string& name, FREE_IMAGE_FORMAT fif) {
         return std::string("\n*** ") + FreeImage_GetFormatFromFIF(fif) +
                " Format\nlate \\x1b[2J report ***\n" +
                NotDecoded(name, "gave no result (exit status 1)");
       },
       false},
      // Rows final only ever more, never past the height, and the offer the
      // stream started with.
      {"stream-backwards", 1, inconsistent, false},
      {"stream-repeats", 1, inconsistent, false},
      {"stream-past-end", 1, inconsistent, false},
      {"stream-changed-offer address", 1, inconsistent, false},
      {"stream-changed-offer resolution", 1, inconsistent, false},
      {"stream-backwards", 1, inconsistent, false, true},
      {"stream-past-end", 1, inconsistent, false, true},
      {"stream-changed-offer address", 1, inconsistent, false, true},
      {"stream-changed-offer resolution", 1, inconsistent, false, true},
      // Ended midway, as a decoder that ends while it decodes does.
      {"stream-dies", 1,
       [](const std::string& name, FREE_IMAGE_FORMAT) {
         return NotDecoded(name, "gave no result (exit status 1)");
       },
       false},
      {"stream-dies segv", 1,
       [](const std::string& name, FREE_IMAGE_FORMAT) {
         return NotDecoded(name, "crashed (Segmentation fault)");
       },
       false},
      // The library gives up once every row is final (the rest of the file
      // is read last).
      {"stream-fails-after-rows", 1,
       [](const std::string& name, FREE_IMAGE_FORMAT) {
         return "File \"" + name + "\" not found.\n";
       },
       false},
  };
}

// The picture, the ratio and the threads ("" for automatic).
class StreamingDecoder
    : public testing::TestWithParam<std::tuple<Picture, const char*, const char*>> {};

TEST_P(StreamingDecoder, WritesThePlainRunsBytesOrEndsWithOneLine) {
  const auto& [picture, ratio, threads] = GetParam();
  ScratchDirectory dir;
  MakePictures(dir);
  // ThreadSanitizer's runtime traps in the thread the decoder's own JPEG
  // path starts in its sandbox: there the plain run's bytes are those of the
  // library's bitmap offered whole.
#if defined(__SANITIZE_THREAD__)
  const ToolRun plain =
      RunTool(dir.path(), {picture.name, ratio}, StandIn("whole-from-header", ""));
#else
  const ToolRun plain = RunTool(dir.path(), {picture.name, ratio});
#endif
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string expected = ReadFile(dir / "filtered.tif");
  std::vector<std::string> names;
  for (const Picture& p : kPictures) {
    names.push_back(p.name);
  }
  names.push_back("filtered.tif");
  std::sort(names.begin(), names.end());

  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(std::string(c.action) + (c.rowsSent ? ", rows sent" : ""));
    WriteFile(dir / "filtered.tif", kEarlierOutput);
    ToolLimits limits = StandIn(c.action, threads);
    if (c.rowsSent) {
      limits.inChild = [] {
        alarm(120);
        return RefuseReadingOtherProcesses();
      };
    }
    const ToolRun run = RunTool(dir.path(), {picture.name, ratio}, limits);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out(picture.name, picture.fif));
    EXPECT_EQ(run.err, "");
    if (c.writes) {
      EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "not the bytes of a plain run";
    } else {
      EXPECT_TRUE(ReadFile(dir / "filtered.tif") == kEarlierOutput) << "the earlier file changed";
    }
    EXPECT_EQ(dir.Names(), names);
  }
}

INSTANTIATE_TEST_SUITE_P(PicturesRatiosAndThreads, StreamingDecoder,
                         testing::Combine(testing::ValuesIn(kPictures), testing::Values("0.5", "2"),
                                          testing::Values("1", "4")),
                         [](const auto& info) {
                           const Picture& picture = std::get<0>(info.param);
                           std::string name = std::string(picture.fif == FIF_PNG ? "Png" : "Jpeg") +
                                              "Ratio" + std::get<1>(info.param) + "Threads" +
                                              std::get<2>(info.param);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// tavimo-many's helper takes the rows whole, of any kind where it converts:
// it does not take a stream as it comes, but the same words on rows give
// the same outcome.
TEST(StreamingDecoderWholeRows, GivesTheSameOutcomeWhereTheRowsAreTakenWhole) {
  ScratchDirectory dir;
  MakePictures(dir);
  for (const char* convert : {"", "--convert"}) {
    SCOPED_TRACE(*convert ? convert : "no option");
    std::vector<std::string> arguments = {"transform", "ratio=0.5", "in.png", "out.tif"};
    if (*convert) {
      arguments.insert(arguments.begin() + 1, convert);
    }
    ToolLimits plainLimits;
    plainLimits.program = MANY_HELPER_PATH;
    const ToolRun plain = RunTool(dir.path(), arguments, plainLimits);
    ASSERT_EQ(plain.status, 0) << plain.out;
    const std::string expected = ReadFile(dir / "out.tif");
    ASSERT_EQ(unlink((dir / "out.tif").c_str()), 0);
    for (const StreamCase& c : StreamCases()) {
      if (c.rowsSent) {
        continue;
      }
      SCOPED_TRACE(c.action);
      ToolLimits limits = StandIn(c.action, "");
      limits.program = MANY_HELPER_PATH;
      const ToolRun run = RunTool(dir.path(), arguments, limits);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out("in.png", FIF_PNG));
      EXPECT_EQ(run.err, "");
      if (c.writes) {
        EXPECT_TRUE(ReadFile(dir / "out.tif") == expected) << "not the bytes of a plain run";
        ASSERT_EQ(unlink((dir / "out.tif").c_str()), 0);
      } else {
        EXPECT_NE(access((dir / "out.tif").c_str(), F_OK), 0) << "a file was written";
      }
    }
  }
}

// ThreadSanitizer's runtime cannot start the thread the stand-in reads the
// pacing on (HostileDecoder.cpp).
#if !defined(__SANITIZE_THREAD__)
// A picture of several times the rows the writer reads at once, enlarged
// on one thread: the decoder runs far ahead of the writer, is told to wait
// for its give-backs, and waits, and the rows it goes on with after each
// wait still give the plain run's bytes.
TEST(StreamingDecoderPace, HoldsTheDecoderBackToTheWriterWithinItsLimits) {
  ScratchDirectory dir;
  Bitmap picture = MakeRandomBitmap(24, 3000, 2500, 32);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), (dir / "in.png").c_str(), 0));
  const ToolRun plain = RunTool(dir.path(), {"in.png", "2"});
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string expected = ReadFile(dir / "filtered.tif");
  ASSERT_EQ(unlink((dir / "filtered.tif").c_str()), 0);
  const ToolRun run = RunTool(dir.path(), {"in.png", "2"}, StandIn("stream-slow tells-waits", "1"));
  EXPECT_EQ(run.out, "\n*** PNG Format\nwaited for the tool's pacing ***\n");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "not the bytes of a plain run";

  // A decoder that stops once it is held back, whatever is given back
  // afterwards, is ended by the wall limit of one that waits from its
  // header read on (both run at once): the time it was held back is over once
  // the writer has given back the rows it held.
  ASSERT_EQ(unlink((dir / "filtered.tif").c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  RunningTool waits(dir.path(), {"in.png", "2"}, StandIn("wait-header", "1"));
  RunningTool stops(dir.path(), {"in.png", "2"}, StandIn("stream-stops-paced", "1"));
  const ToolRun waited = waits.Wait();
  const std::chrono::duration<double> waitTook = std::chrono::steady_clock::now() - start;
  const ToolRun stopped = stops.Wait();
  const std::chrono::duration<double> stopTook = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(waited.out, NotDecoded("in.png", "took too long"));
  EXPECT_EQ(stopped.out, NotDecoded("in.png", "took too long"));
  EXPECT_EQ(stopped.status, 1);
  EXPECT_LT(stopTook.count(), waitTook.count() + 3) << "the time held back grew without end";
  std::printf("wait-header ended after %.2f s, stream-stops-paced after %.2f s\n", waitTook.count(),
              stopTook.count());
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.png"});
}
#endif

// The largest size of a file the tool with pid has open in directory (its
// unnamed output while it writes it), or -1 for none.
long LargestOpenFileIn(pid_t pid, const std::string& directory) {
  long largest = -1;
  std::error_code error;
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.rfind(directory + "/", 0) == 0) {
      struct stat status {};
      if (stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        largest = std::max(largest, static_cast<long>(status.st_size));
      }
    }
  }
  return largest;
}

// A decoder that stops after half the rows, waiting or looping: it is ended
// by the limits that end one that does so before its first row (the wall
// limit of the file, measured beside it by a stand-in that waits from its
// header read on, which the file's header the tool read gives the time of
// the decoding too; or its CPU time), with that line, and meanwhile the
// tool has written the top of the picture.
TEST(StreamingDecoderCutOff, EndsADecoderThatStopsMidwayByTheFilesLimits) {
  for (const Picture& picture : kPictures) {
    SCOPED_TRACE(picture.name);
    ScratchDirectory dir;
    MakePictures(dir);
    struct Ended {
      std::string out;
      std::chrono::duration<double> took;
      long largestOutput;  // the most of its output seen written while it ran
    };
    const auto run = [&](const char* action) {
      const auto start = std::chrono::steady_clock::now();
      RunningTool tool(dir.path(), {picture.name, "2"}, StandIn(action, ""));
      long largestOutput = -1;
      while (true) {
        largestOutput = std::max(largestOutput, LargestOpenFileIn(tool.pid(), dir.path()));
        if (ReadFile("/proc/" + std::to_string(tool.pid()) + "/stat").find(") Z ") !=
            std::string::npos) {
          break;
        }
        usleep(10000);
      }
      const ToolRun done = tool.Wait();
      EXPECT_EQ(done.status, 1) << action;
      EXPECT_EQ(done.err, "") << action;
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.jpg", "in.png"})) << action;
      return Ended{done.out, std::chrono::steady_clock::now() - start, largestOutput};
    };
    const Ended waits = run("wait-header");
    const Ended stops = run("stream-stops");
    const Ended spins = run("stream-spins");
    EXPECT_EQ(waits.out, NotDecoded(picture.name, "took too long"));
    EXPECT_EQ(stops.out, NotDecoded(picture.name, "took too long"));
    EXPECT_EQ(spins.out, NotDecoded(picture.name, "used up its CPU time"));
    // Its reports took 50 ms: the rest is slack for a loaded machine.
    EXPECT_LT(stops.took.count(), waits.took.count() + 3) << "the wall limit grew";
    EXPECT_LT(spins.took.count(), waits.took.count() + 3);
    std::printf(
        "%s: wait-header ended after %.2f s, stream-stops after %.2f s, stream-spins after %.2f s; "
        "the output reached %ld bytes\n",
        picture.name, waits.took.count(), stops.took.count(), spins.took.count(),
        stops.largestOutput);
    // Half of 2400 x 1800 colour pixels is 6.5 MB, which it writes within
    // the limit here; an emulated CPU (the arm64 tests) writes less, but
    // more than the file's header and tables.
    EXPECT_GT(stops.largestOutput, 64 << 10) << "the tool wrote nothing of the rows told final";
  }
}

}  // namespace
#endif
