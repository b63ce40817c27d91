// A resize whose source rows stay in another's memory and are copied out as
// each chunk needs them, while that memory's owner frees the rows the tool
// gives back, as the decoder does: the file is the one a source held whole
// gives, on any number of threads and with workers so late that their
// chunks are encoded twice.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DecoderMessages.h"
#include "DecoderRows.h"
#include "FastTiffWriter.h"
#include "FillFromSourceRows.h"
#include "ResizeAndSave.h"
#include "SourceGeometry.h"
#include "SourceRows.h"
#include "TestBitmaps.h"
#include "UsableCpus.h"
#include "ToolRun.h"

namespace {

// The run of a source held whole in this process's memory.
int ResizeInMemory(FIBITMAP* source, double ratio, const char* ratioText, const std::string& path) {
  MemoryRows rows(FreeImage_GetBits(source), FreeImage_GetPitch(source),
                  FreeImage_GetHeight(source));
  return ResizeAndSave(GeometryOf(source), rows, ratio, ratioText, path.c_str());
}

// The rows of source in page-aligned memory of their own, freed page by page
// as a decoder frees them on the tool's word, on a thread of its own.
class RowsOwner {
 public:
  explicit RowsOwner(FIBITMAP* source)
      : pitch_(FreeImage_GetPitch(source)),
        height_(FreeImage_GetHeight(source)),
        bytes_(std::uint64_t{pitch_} * height_) {
    void* mapped =
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    rows_ = static_cast<std::uint8_t*>(mapped);
    std::memcpy(rows_, FreeImage_GetBits(source), bytes_);
    EXPECT_TRUE(OpenChannelPair(&tool_, &owner_));
    freer_ = std::thread([this] { FreeWhatIsGivenBack(); });
  }
  ~RowsOwner() {
    Finish();
    munmap(rows_, bytes_);
  }

  std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(rows_); }
  DecoderChannel toolEnd() const { return tool_; }
  std::uint64_t bytes() const { return bytes_; }

  // Ends the conversation; the bytes freed on the tool's word.
  std::uint64_t Finish() {
    if (freer_.joinable()) {
      CloseChannel(&tool_);
      freer_.join();
      CloseChannel(&owner_);
    }
    return freed_;
  }

 private:
  void FreeWhatIsGivenBack() {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    ChannelMessage message;
    while (ReceiveMessage(owner_, Deadline::max(), &message) == Receipt::kMessage) {
      RowsGivenBack done{};
      ASSERT_EQ(message.payload.size(), sizeof done);
      std::memcpy(&done, message.payload.data(), sizeof done);
      ASSERT_LE(done.offset + done.bytes, bytes_);
      const std::uint64_t first = (done.offset + page - 1) / page * page;
      const std::uint64_t end = (done.offset + done.bytes) / page * page;
      if (end > first) {
        ASSERT_EQ(madvise(rows_ + first, end - first, MADV_DONTNEED), 0);
        freed_ += end - first;
      }
    }
  }

  const std::uint32_t pitch_;
  const std::uint32_t height_;
  const std::uint64_t bytes_;
  std::uint8_t* rows_ = nullptr;
  DecoderChannel tool_, owner_;
  std::thread freer_;
  std::uint64_t freed_ = 0;
};

TEST(FillFromDecoderRows, WritesTheFileOfAWholeSourceWhileItsRowsAreFreed) {
  Bitmap source = MakeRandomBitmap(24, 2001, 1403, 17);
  const SourceGeometry geometry = GeometryOf(source.get());
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  struct Case {
    const char* ratio;
    const char* threads;
    int stall;  // milliseconds a worker is late by, for every fourth chunk
  };
  for (const Case& c : {Case{"0.5", "1", 0}, Case{"0.5", "2", 0}, Case{"0.5", "7", 0},
                        Case{"2", "1", 0}, Case{"2", "7", 0}, Case{"0.07", "7", 0},
                        Case{"1.37", "2", 0}, Case{"0.5", "7", 20}, Case{"2", "2", 20}}) {
    SCOPED_TRACE(std::string(c.ratio) + " on " + c.threads + " threads, workers late by " +
                 std::to_string(c.stall) + " ms");
    const double ratio = std::atof(c.ratio);
    setenv("TAVIMO_THREADS", c.threads, 1);
    ASSERT_EQ(ResizeInMemory(source.get(), ratio, c.ratio, path), 0);
    const std::string expected = ReadFile(dir / "filtered.tif");
    StallWorkersForTesting(c.stall);
    const unsigned lateBefore = LateChunksEncodedAgainForTesting();
    RowsOwner owner(source.get());
    DecoderRows rows(getpid(), owner.address(), FreeImage_GetPitch(source.get()), 1403,
                     owner.toolEnd());
    const int status = ResizeAndSave(geometry, rows, ratio, c.ratio, path.c_str());
    StallWorkersForTesting(0);
    // A late worker needs a worker: a CPU besides the caller's, and two
    // for the picture at 0.5 to have its two.
    if (c.stall > 0 && UsableCpus() >= 3) {
      EXPECT_GT(LateChunksEncodedAgainForTesting(), lateBefore) << "no chunk was late";
    }
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(rows.lost());
    EXPECT_TRUE(ReadFile(dir / "filtered.tif") == expected) << "not the whole source's bytes";
    // Every row is given back once the file is written (but for the pages
    // that straddle two steps).
    EXPECT_GT(owner.Finish(), owner.bytes() * 9 / 10);
  }
  unsetenv("TAVIMO_THREADS");
}

// No memory for a slice of source rows: one clear line and no file, the
// earlier output left as it was.
TEST(FillFromDecoderRows, EndsWithOneLineWhenASliceCannotBeHad) {
  Bitmap source = MakeRandomBitmap(24, 401, 303, 19);
  const SourceGeometry geometry = GeometryOf(source.get());
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  WriteFile(dir / "filtered.tif", "earlier");
  RowsOwner owner(source.get());
  DecoderRows rows(getpid(), owner.address(), FreeImage_GetPitch(source.get()), 303,
                   owner.toolEnd());
  FailSourceSlicesForTesting(true);
  testing::internal::CaptureStdout();
  const int status = ResizeAndSave(geometry, rows, 1.5, "1.5", path.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  FailSourceSlicesForTesting(false);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Cannot write \"" + path + "\": Cannot allocate memory.\n");
  EXPECT_EQ(ReadFile(dir / "filtered.tif"), "earlier");
}

// A source far larger than the channel's buffer has room for the
// give-backs of, given back to an owner that never reads them: the run
// neither waits nor changes a byte, and what waits on the channel is whole
// messages, each taking up where the one before it ended. The source is
// address space that was never written, which reads as zeros and takes no
// memory.
TEST(FillFromDecoderRows, NeverWaitsOnAnOwnerThatDoesNotRead) {
  constexpr unsigned kWidth = 28000;
  constexpr unsigned kHeight = 28000;
  constexpr std::uint32_t kPitch = kWidth * 3;
  const std::uint64_t bytes = std::uint64_t{kPitch} * kHeight;
  void* mapped =
      mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* zeros = static_cast<std::uint8_t*>(mapped);
  FIBITMAP* inMemory = FreeImage_ConvertFromRawBitsEx(FALSE, zeros, FIT_BITMAP, kWidth, kHeight,
                                                      kPitch, 24, 0, 0, 0);
  ASSERT_NE(inMemory, nullptr);
  const SourceGeometry geometry = GeometryOf(inMemory);
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  for (const char* threads : {"1", "7"}) {
    SCOPED_TRACE(std::string("on ") + threads + " threads");
    setenv("TAVIMO_THREADS", threads, 1);
    ASSERT_EQ(ResizeInMemory(inMemory, 0.1, "0.1", path), 0);
    const std::string expected = ReadFile(path);
    DecoderChannel tool, owner;
    ASSERT_TRUE(OpenChannelPair(&tool, &owner));
    DecoderRows rows(getpid(), reinterpret_cast<std::uint64_t>(zeros), kPitch, kHeight, tool);
    alarm(120);  // a run that waits on the owner ends the test here
    EXPECT_EQ(ResizeAndSave(geometry, rows, 0.1, "0.1", path.c_str()), 0);
    alarm(0);
    EXPECT_TRUE(ReadFile(path) == expected) << "not the bytes of the source held in memory";
    std::string queued;
    char part[4096];
    ssize_t got = 0;
    while ((got = recv(owner.incoming, part, sizeof part, MSG_DONTWAIT)) > 0) {
      queued.append(part, static_cast<std::size_t>(got));
    }
    const std::size_t messageBytes = kMessageFrameBytes + sizeof(RowsGivenBack);
    ASSERT_EQ(queued.size() % messageBytes, 0u) << "a message cut short";
    std::uint64_t end = bytes;
    for (std::size_t at = 0; at < queued.size(); at += messageBytes) {
      std::uint32_t length = 0;
      std::memcpy(&length, &queued[at + 1], sizeof length);
      RowsGivenBack done{};
      std::memcpy(&done, &queued[at + kMessageFrameBytes], sizeof done);
      ASSERT_EQ(queued[at], static_cast<char>(kGiveBackRowsInstruction));
      ASSERT_EQ(length, sizeof done);
      ASSERT_EQ(done.offset + done.bytes, end) << "not where the last one ended";
      end = done.offset;
    }
    // A give-back for every 512th of the source would not have fit.
    EXPECT_GT(queued.size(), 0u);
    EXPECT_LT(queued.size() / messageBytes, 512u);
    CloseChannel(&tool);
    CloseChannel(&owner);
  }
  unsetenv("TAVIMO_THREADS");
  FreeImage_Unload(inMemory);
  munmap(mapped, bytes);
}

// Memory that runs out for any of the allocations a fill or a give-back
// makes, on any thread: the run ends with the memory line and the earlier
// file kept, or (where only a give-back's look-up failed) writes the usual
// bytes; it never ends the process.
TEST(FillFromDecoderRows, EndsWithTheMemoryLineOrTheFileWhereverAnAllocationFails) {
  Bitmap source = MakeRandomBitmap(24, 401, 303, 23);
  const SourceGeometry geometry = GeometryOf(source.get());
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  const std::string memoryLine = "Cannot write \"" + path + "\": Cannot allocate memory.\n";
  for (const char* threads : {"1", "7"}) {
    setenv("TAVIMO_THREADS", threads, 1);
    ASSERT_EQ(ResizeInMemory(source.get(), 1.5, "1.5", path), 0);
    const std::string expected = ReadFile(path);
    int written = 0;
    int refused = 0;
    for (const int failing : {1, INT_MAX}) {
      for (int allowed = 0; allowed < 400; allowed += allowed < 40 ? 1 : 9) {
        SCOPED_TRACE(std::string(threads) + " threads, " + std::to_string(failing) +
                     " failing after " + std::to_string(allowed));
        WriteFile(path, "earlier");
        RowsOwner owner(source.get());
        DecoderRows rows(getpid(), owner.address(), FreeImage_GetPitch(source.get()), 303,
                         owner.toolEnd());
        FailRowAllocationsForTesting(allowed, failing);
        testing::internal::CaptureStdout();
        const int status = ResizeAndSave(geometry, rows, 1.5, "1.5", path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        FailRowAllocationsForTesting(0, 0);
        if (status == 0) {
          ++written;
          EXPECT_EQ(out, "");
          EXPECT_TRUE(ReadFile(path) == expected) << "not the usual bytes";
        } else {
          ++refused;
          EXPECT_EQ(status, 1);
          EXPECT_EQ(out, memoryLine);
          EXPECT_EQ(ReadFile(path), "earlier");
        }
      }
    }
    // Both ends were met: fills that failed, and look-ups whose failure
    // only delays a give-back.
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0);
  }
  unsetenv("TAVIMO_THREADS");
}

}  // namespace
