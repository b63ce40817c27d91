// The fast TIFF writer against its oracle, the library's own TIFF writer with
// flags 0: every file must be the same, byte for byte, on any thread count.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FastTiffWriter.h"
#include "StartThreads.h"
#include "TestBitmaps.h"
#include "WriteFastTiff.h"

namespace {

std::vector<std::uint8_t> ReadBack(std::FILE* file) {
  fseeko(file, 0, SEEK_END);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(ftello(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

unsigned DLL_CALLCONV Read(void* buffer, unsigned size, unsigned count, fi_handle file) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(file)));
}
unsigned DLL_CALLCONV Write(void* buffer, unsigned size, unsigned count, fi_handle file) {
  return static_cast<unsigned>(std::fwrite(buffer, size, count, static_cast<std::FILE*>(file)));
}
int DLL_CALLCONV Seek(fi_handle file, long offset, int origin) {
  return fseeko(static_cast<std::FILE*>(file), offset, origin);
}
long DLL_CALLCONV Tell(fi_handle file) { return ftello(static_cast<std::FILE*>(file)); }

// Into a file, as the tool saves: libtiff skips a byte before the directory
// where its offset would be odd, which a file reads back as 0 and the
// library's memory stream (FreeImage_SaveToMemory) leaves uninitialised.
std::vector<std::uint8_t> LibraryTiff(FIBITMAP* image) {
  std::FILE* file = std::tmpfile();
  FreeImageIO io{Read, Write, Seek, Tell};
  EXPECT_TRUE(FreeImage_SaveToHandle(FIF_TIFF, image, &io, file, 0));
  return ReadBack(file);
}

std::vector<std::uint8_t> FastTiff(FIBITMAP* image, unsigned threads) {
  std::FILE* file = std::tmpfile();
  EXPECT_EQ(WriteFastTiff(image, file, "filtered.tif", threads), 0);
  return ReadBack(file);
}

enum class Kind { Colour, Ascending, Descending, Smooth };

Bitmap MakeImage(Kind kind, unsigned width, unsigned height, unsigned dotsPerMeter) {
  const unsigned bpp = kind == Kind::Colour || kind == Kind::Smooth ? 24 : 8;
  Bitmap image = MakeRandomBitmap(bpp, width, height, width * 31 + height);
  if (kind == Kind::Descending) {
    RGBQUAD* palette = FreeImage_GetPalette(image.get());
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
    }
  }
  if (kind == Kind::Smooth) {  // long runs grow LZW's codes to their widest
    for (unsigned y = 0; y < height; ++y) {
      BYTE* line = FreeImage_GetScanLine(image.get(), static_cast<int>(y));
      for (unsigned x = 0; x < width * 3; ++x) {
        line[x] = static_cast<BYTE>((x / 97 + y / 13) & 0xff);
      }
    }
  }
  FreeImage_SetDotsPerMeterX(image.get(), dotsPerMeter);
  FreeImage_SetDotsPerMeterY(image.get(), dotsPerMeter == 0 ? 39370 : dotsPerMeter / 2);
  return image;
}

TEST(FastTiffWriter, WritesTheLibrarysBytes) {
  struct Case {
    Kind kind;
    unsigned width, height, dotsPerMeter;
  };
  std::vector<Case> cases;
  const unsigned dots[] = {0, 19, 20, 2835, 3780, 39370, 4294967295u};
  unsigned next = 0;
  for (Kind kind : {Kind::Colour, Kind::Ascending, Kind::Descending}) {
    for (unsigned width : {1u, 3u, 7u, 1001u, 4097u, 65537u}) {
      for (unsigned height : {1u, 2u, 7u}) {
        cases.push_back({kind, width, height, dots[next++ % 7]});
      }
    }
  }
  // Many strips, several to a chunk, and a last strip shorter than the rest.
  cases.push_back({Kind::Colour, 1001, 1500, 2835});
  cases.push_back({Kind::Ascending, 333, 4001, 3780});
  cases.push_back({Kind::Descending, 4097, 301, 19});
  cases.push_back({Kind::Smooth, 2000, 700, 2835});
  cases.push_back({Kind::Colour, 1, 70000, 20});

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", " << c.width
                                    << " x " << c.height << ", " << c.dotsPerMeter << " dpm");
    Bitmap image = MakeImage(c.kind, c.width, c.height, c.dotsPerMeter);
    ASSERT_TRUE(CanWriteFastTiff(image.get()));
    const std::vector<std::uint8_t> expected = LibraryTiff(image.get());
    for (unsigned threads : {1u, 2u, 7u}) {
      EXPECT_TRUE(FastTiff(image.get(), threads) == expected) << threads << " threads";
    }
  }
}

// FNV-1a: enough to see that the bytes changed.
std::uint64_t Digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (std::uint8_t byte : bytes) {
    hash = (hash ^ byte) * 1099511628211u;
  }
  return hash;
}

TEST(FastTiffWriter, StillWritesTheBytesOfThisLibtiff) {
  // A libtiff upgrade that changes the encoder or the layout shows here, even
  // though the comparison above would then pass with new bytes on both sides.
  Bitmap image = MakeImage(Kind::Smooth, 640, 480, 2835);
  EXPECT_EQ(Digest(LibraryTiff(image.get())), 9625010440719795969u);
  EXPECT_EQ(Digest(FastTiff(image.get(), 4)), 9625010440719795969u);
}

// Large enough for six workers on seven threads.
Bitmap WorkersImage() { return MakeImage(Kind::Colour, 2000, 1100, 2835); }

TEST(FastTiffWriter, WritesTheSameBytesWhenWorkerThreadsAreRefused) {
  Bitmap image = WorkersImage();
  const std::vector<std::uint8_t> expected = LibraryTiff(image.get());
  for (ThreadStartFailure failure : {ThreadStartFailure::kRefused, ThreadStartFailure::kNoMemory}) {
    for (int allowed : {0, 1, 3}) {
      FailThreadStartsAfterForTesting(allowed, failure);
      EXPECT_TRUE(FastTiff(image.get(), 7) == expected)
          << allowed << " workers allowed, " << static_cast<int>(failure);
    }
  }
  FailThreadStartsAfterForTesting(-1);
}

// A worker the system stops for a while: the caller encodes the chunk again
// itself and leaves the worker's slot to free itself later.
TEST(FastTiffWriter, WritesTheSameBytesWhenWorkersAreLate) {
  Bitmap image = WorkersImage();
  const std::vector<std::uint8_t> expected = LibraryTiff(image.get());
  StallWorkersForTesting(20);
  for (unsigned threads : {2u, 7u}) {
    EXPECT_TRUE(FastTiff(image.get(), threads) == expected) << threads << " threads";
  }
  StallWorkersForTesting(0);
}

// Each of the writer's own allocations failing in turn (the output's
// buffer, the chunks' room, the caller's encoder, a worker's) leaves fewer
// threads or unbuffered writes, and the same bytes; with none to be had, it
// says memory ran out.
TEST(FastTiffWriter, WritesTheSameBytesOrSaysMemoryRanOutWhenAllocationsFail) {
  Bitmap image = WorkersImage();
  const std::vector<std::uint8_t> expected = LibraryTiff(image.get());
  for (int allowed = 0; allowed < 10; ++allowed) {
    FailAllocationsForTesting(allowed, 1);
    EXPECT_TRUE(FastTiff(image.get(), 7) == expected) << "allocation " << allowed << " failed";
  }
  for (int allowed : {0, 1, 2}) {
    FailAllocationsForTesting(allowed, 1000);
    std::FILE* file = std::tmpfile();
    EXPECT_EQ(WriteFastTiff(image.get(), file, "filtered.tif", 7), ENOMEM) << allowed << " allowed";
    std::fclose(file);
  }
  FailAllocationsForTesting(0, 0);
}

// Rows that cannot be had (the resampler's scratch refused) stop the file
// with ENOMEM, on any thread count, wherever in the picture they fail.
TEST(FastTiffWriter, SaysMemoryRanOutWhenRowsCannotBeFilled) {
  Bitmap image = WorkersImage();
  for (std::uint32_t failingRow : {0u, 1099u, 555u}) {
    for (unsigned threads : {1u, 2u, 7u}) {
      TiffPicture picture;
      picture.width = FreeImage_GetWidth(image.get());
      picture.height = FreeImage_GetHeight(image.get());
      picture.fillRows = [&](std::uint32_t firstRow, std::uint32_t rowCount, std::uint8_t* rows,
                             std::ptrdiff_t pitch) {
        for (std::uint32_t k = 0; k < rowCount; ++k) {
          std::memcpy(rows + static_cast<std::ptrdiff_t>(k) * pitch,
                      FreeImage_GetScanLine(image.get(), static_cast<int>(firstRow + k)),
                      picture.width * 3);
        }
        return failingRow < firstRow || failingRow >= firstRow + rowCount;
      };
      std::FILE* file = std::tmpfile();
      EXPECT_EQ(WriteTiff(picture, file, "filtered.tif", threads), ENOMEM)
          << "row " << failingRow << ", " << threads << " threads";
      std::fclose(file);
    }
  }
}

// The same refusal from the system itself: in a child process with no
// processes left to its user (RLIMIT_NPROC 0; root, whom the limit does not
// bind, first becomes nobody), no thread can start.
TEST(FastTiffWriter, WritesTheSameBytesWithNoThreadsLeftToTheUser) {
  Bitmap image = WorkersImage();
  const std::vector<std::uint8_t> expected = LibraryTiff(image.get());
  constexpr int kSkipped = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(kSkipped);
    }
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) {
      _exit(kSkipped);
    }
    try {
      std::thread([] {}).join();
      _exit(kSkipped);  // the limit does not bind here
    } catch (const std::system_error&) {
    }
    std::FILE* file = std::tmpfile();
    if (!file || WriteFastTiff(image.get(), file, "filtered.tif", 7) != 0) {
      _exit(2);
    }
    _exit(ReadBack(file) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "no user here whom RLIMIT_NPROC binds";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other bytes, 2: the write failed";
}

TEST(FastTiffWriter, LeavesOtherBitmapsToTheLibrary) {
  Bitmap palette = MakeRandomBitmap(8, 4, 4, 1);
  FreeImage_GetPalette(palette.get())[7].rgbRed = 200;
  Bitmap rgba(FreeImage_Allocate(4, 4, 32));
  Bitmap withComment = MakeRandomBitmap(24, 4, 4, 2);
  FITAG* tag = FreeImage_CreateTag();
  FreeImage_SetTagKey(tag, "Comment");
  FreeImage_SetTagType(tag, FIDT_ASCII);
  FreeImage_SetTagCount(tag, 3);
  FreeImage_SetTagLength(tag, 3);
  FreeImage_SetTagValue(tag, "hi");
  FreeImage_SetMetadata(FIMD_COMMENTS, withComment.get(), "Comment", tag);
  FreeImage_DeleteTag(tag);
  for (FIBITMAP* image : {palette.get(), rgba.get(), withComment.get()}) {
    EXPECT_FALSE(CanWriteFastTiff(image));
  }
}

}  // namespace
