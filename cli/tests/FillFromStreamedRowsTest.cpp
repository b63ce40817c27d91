// A resize whose source rows are still being decoded: a stand-in decoder
// reveals them top row first, a few at a time, in memory of its own, paced
// by the tool and freeing what it is given back, while the writer's threads
// wait for the rows they read. The file is the one a source held whole
// gives, on any number of threads; a decoding that ends without its image
// leaves no file and one line.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DecoderMessages.h"
#include "FastTiffWriter.h"
#include "ResizeAndSave.h"
#include "SourceGeometry.h"
#include "SourceRows.h"
#include "StreamedRows.h"
#include "TestBitmaps.h"
#include "ToolRun.h"

namespace {

int ResizeInMemory(FIBITMAP* source, double ratio, const char* ratioText, const std::string& path) {
  MemoryRows rows(FreeImage_GetBits(source), FreeImage_GetPitch(source),
                  FreeImage_GetHeight(source));
  return ResizeAndSave(GeometryOf(source), rows, ratio, ratioText, path.c_str());
}

// Bytes no row of the source has until it is revealed, so that a row read
// too early shows in the file.
constexpr std::uint8_t kUnrevealed = 0xA5;

// A decoder's side of a streamed decoding, on threads of its own: one
// reveals the source's rows from the top, `step` at a time, and tells
// rows.Advance; it waits, as the decoder does, while the rows revealed
// beyond those given back pass the pace the tool set. Another reads the
// tool's instructions. With failAt, the decoding ends without its image
// once that many rows are revealed.
class StreamingOwner {
 public:
  StreamingOwner(FIBITMAP* source, std::uint32_t step, std::uint32_t failAt = 0)
      : source_(source),
        pitch_(FreeImage_GetPitch(source)),
        height_(FreeImage_GetHeight(source)),
        bytes_(std::uint64_t{pitch_} * height_),
        step_(step),
        failAt_(failAt) {
    void* mapped =
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    rows_ = static_cast<std::uint8_t*>(mapped);
    std::memset(rows_, kUnrevealed, bytes_);
    EXPECT_TRUE(OpenChannelPair(&tool_, &owner_));
    givenBackFrom_ = bytes_;
    streamed_ = std::make_unique<StreamedRows>(getpid(), reinterpret_cast<std::uint64_t>(rows_),
                                               pitch_, height_, tool_);
    reader_ = std::thread([this] { ReadInstructions(); });
    revealer_ = std::thread([this] { Reveal(); });
  }
  ~StreamingOwner() {
    revealer_.join();
    CloseChannel(&tool_);
    reader_.join();
    CloseChannel(&owner_);
    munmap(rows_, bytes_);
  }

  StreamedRows& rows() { return *streamed_; }
  bool paced() const { return pace_ > 0; }
  bool waited() const { return waited_; }

 private:
  void Reveal() {
    const std::uint8_t* bits = FreeImage_GetBits(source_);
    for (std::uint32_t fromTop = 0; fromTop < height_;) {
      if (failAt_ != 0 && fromTop >= failAt_) {
        streamed_->End(false);
        return;
      }
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ahead = [&] {
          return std::uint64_t{fromTop} * pitch_ > bytes_ - givenBackFrom_ + pace_ - pitch_ * step_;
        };
        if (pace_ > 0 && ahead()) {
          waited_ = true;
        }
        changed_.wait(lock, [&] { return closed_ || pace_ == 0 || !ahead(); });
      }
      const std::uint32_t next = std::min(height_, fromTop + step_);
      const std::uint64_t first = std::uint64_t{height_ - next} * pitch_;
      std::memcpy(rows_ + first, bits + first, std::uint64_t{next - fromTop} * pitch_);
      EXPECT_TRUE(streamed_->Advance(next));
      fromTop = next;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    streamed_->End(true);
  }

  void ReadInstructions() {
    ChannelMessage message;
    while (ReceiveMessage(owner_, Deadline::max(), &message) == Receipt::kMessage) {
      std::lock_guard<std::mutex> lock(mutex_);
      RowsGivenBack done{};
      RowsAhead pace{};
      if (message.kind == kGiveBackRowsInstruction && message.payload.size() == sizeof done) {
        std::memcpy(&done, message.payload.data(), sizeof done);
        EXPECT_LE(done.offset + done.bytes, bytes_);
        givenBackFrom_ = std::min(givenBackFrom_, done.offset);
      } else if (message.kind == kPaceRowsInstruction && message.payload.size() == sizeof pace) {
        std::memcpy(&pace, message.payload.data(), sizeof pace);
        pace_ = pace.bytes;
      } else {
        ADD_FAILURE() << "an instruction of kind " << int{message.kind};
      }
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  FIBITMAP* const source_;
  const std::uint32_t pitch_;
  const std::uint32_t height_;
  const std::uint64_t bytes_;
  const std::uint32_t step_;
  const std::uint32_t failAt_;
  std::uint8_t* rows_ = nullptr;
  DecoderChannel tool_, owner_;
  std::unique_ptr<StreamedRows> streamed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t givenBackFrom_ = 0;
  std::uint64_t pace_ = 0;
  bool closed_ = false;
  std::atomic<bool> waited_{false};
  std::thread reader_;
  std::thread revealer_;
};

TEST(FillFromStreamedRows, WritesTheFileOfAWholeSourceWhileItsRowsAreDecoded) {
  Bitmap source = MakeRandomBitmap(24, 1501, 2403, 29);
  const SourceGeometry geometry = GeometryOf(source.get());
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  struct Case {
    const char* ratio;
    const char* threads;
    std::uint32_t step;  // rows revealed at a time
  };
  for (const Case& c :
       {Case{"0.5", "1", 7}, Case{"0.5", "7", 7}, Case{"2", "1", 19}, Case{"2", "7", 1},
        Case{"0.07", "7", 50}, Case{"1.37", "2", 3}, Case{"3", "15", 16}}) {
    SCOPED_TRACE(std::string(c.ratio) + " on " + c.threads + " threads, rows " +
                 std::to_string(c.step) + " at a time");
    const double ratio = std::atof(c.ratio);
    setenv("TAVIMO_THREADS", c.threads, 1);
    ASSERT_EQ(ResizeInMemory(source.get(), ratio, c.ratio, path), 0);
    const std::string expected = ReadFile(path);
    WriteFile(path, "earlier");
    StreamingOwner owner(source.get(), c.step);
    testing::internal::CaptureStdout();
    const int status = ResizeAndSave(geometry, owner.rows(), ratio, c.ratio, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(owner.rows().lost());
    EXPECT_TRUE(owner.paced());
    EXPECT_TRUE(ReadFile(path) == expected) << "not the whole source's bytes";
  }
  unsetenv("TAVIMO_THREADS");
}

// An enlargement far slower to write than the rows are revealed: the
// decoder is held back to the pace rather than running a picture ahead.
TEST(FillFromStreamedRows, HoldsTheDecoderBackWhereTheWriterIsSlower) {
  Bitmap source = MakeRandomBitmap(24, 3001, 3001, 31);
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  setenv("TAVIMO_THREADS", "2", 1);
  StreamingOwner owner(source.get(), 64);
  EXPECT_EQ(ResizeAndSave(GeometryOf(source.get()), owner.rows(), 2, "2", path.c_str()), 0);
  unsetenv("TAVIMO_THREADS");
  EXPECT_TRUE(owner.waited()) << "the stand-in never waited for the writer";
}

// A decoding that ends without its image, before, while or after the
// writer reads the rows revealed: no file (the earlier one kept) and the
// loss's one line, once.
TEST(FillFromStreamedRows, LeavesNoFileWhenTheDecodingFails) {
  Bitmap source = MakeRandomBitmap(24, 701, 903, 37);
  const SourceGeometry geometry = GeometryOf(source.get());
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  for (const std::uint32_t failAt : {1u, 450u, 900u}) {
    for (const char* ratio : {"0.5", "2"}) {
      SCOPED_TRACE("failing after " + std::to_string(failAt) + " rows at " + ratio);
      WriteFile(path, "earlier");
      StreamingOwner owner(source.get(), 3, failAt);
      owner.rows().SetLossReport([] { std::printf("lost\n"); });
      testing::internal::CaptureStdout();
      const int status =
          ResizeAndSave(geometry, owner.rows(), std::atof(ratio), ratio, path.c_str());
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "lost\n");
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(ReadFile(path) == "earlier") << "a file was written";
    }
  }
}

// A line of the run's own (here: a ratio too large) comes only once the
// decoding has ended, after the library's last report, and not at all
// where the decoding failed.
TEST(FillFromStreamedRows, PrintsItsOwnLineOnlyAfterTheDecodingEnds) {
  Bitmap source = MakeRandomBitmap(24, 301, 203, 41);
  const SourceGeometry geometry = GeometryOf(source.get());
  ScratchDirectory dir;
  const std::string path = dir / "filtered.tif";
  for (const std::uint32_t failAt : {0u, 100u}) {
    StreamingOwner owner(source.get(), 1, failAt);
    owner.rows().SetLossReport([] { std::printf("lost\n"); });
    testing::internal::CaptureStdout();
    EXPECT_EQ(ResizeAndSave(geometry, owner.rows(), 1e12, "1e12", path.c_str()), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    if (failAt == 0) {
      EXPECT_EQ(out.rfind("Ratio 1e12 turns 301 x 203 pixels into ", 0), 0u) << out;
      EXPECT_EQ(owner.rows().TimeHeldBack().count(), 0);
    } else {
      EXPECT_EQ(out, "lost\n");
    }
  }
}

// The rows' producer says how far they are final only forward, never past
// the height, and never after its last word.
TEST(StreamedRows, TakesOnlyRowsThatGoForwardWithinTheHeight) {
  DecoderChannel tool, owner;
  ASSERT_TRUE(OpenChannelPair(&tool, &owner));
  std::uint8_t bits[10 * 4] = {};
  StreamedRows rows(getpid(), reinterpret_cast<std::uint64_t>(bits), 4, 10, tool);
  EXPECT_FALSE(rows.Advance(0));
  EXPECT_TRUE(rows.Advance(3));
  EXPECT_FALSE(rows.Advance(3));
  EXPECT_FALSE(rows.Advance(2));
  EXPECT_FALSE(rows.Advance(11));
  EXPECT_TRUE(rows.Advance(10));
  rows.End(true);
  EXPECT_FALSE(rows.Advance(10));
  EXPECT_TRUE(rows.EndReading());
  CloseChannel(&tool);
  CloseChannel(&owner);
}

}  // namespace
