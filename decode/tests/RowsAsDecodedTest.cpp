// The decoder telling rows final as it decodes them, run in this process on
// a thread of its own against a stand-in for the tool: the order of its
// messages, the rows (right when told final, and the library's bitmap in
// the end), the library's reports, the offer, and its pacing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "DecodeImage.h"
#include "DecoderChannel.h"
#include "DecoderMessages.h"
#include "DecoderProcess.h"
#include "PrepareDecoders.h"
#include "ReportLibraryMessage.h"
#include "TestBitmaps.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture of gradients and noise, 8 bits with the given palette (a grey
// ramp when none) or 24.
Bitmap MakePicture(unsigned bpp, unsigned width, unsigned height, bool colourPalette = false) {
  Bitmap bitmap = MakeRandomBitmap(bpp, width, height, width * 7 + height);
  for (unsigned y = 0; y < height; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (unsigned i = 0; i < width * (bpp / 8); ++i) {
      line[i] = static_cast<BYTE>((i * 3 + y * 5 + (line[i] & 15)) & 255);
    }
  }
  if (colourPalette) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    for (unsigned i = 0; i < 256; ++i) {
      palette[i] = RGBQUAD{static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 7),
                           static_cast<BYTE>(i / 2), 0};
    }
    BYTE alpha[3] = {0, 128, 255};
    FreeImage_SetTransparencyTable(bitmap.get(), alpha, 3);
  }
  FreeImage_SetDotsPerMeterX(bitmap.get(), 3937);
  FreeImage_SetDotsPerMeterY(bitmap.get(), 1181);
  return bitmap;
}

Bytes Save(FREE_IMAGE_FORMAT fif, FIBITMAP* bitmap, int flags) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  EXPECT_TRUE(FreeImage_SaveToMemory(fif, bitmap, memory, flags));
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  Bytes bytes(data, data + size);
  FreeImage_CloseMemory(memory);
  return bytes;
}

// The picture as a PNG of 4 bits, or of 32 with varied alpha.
Bytes Converted(FIBITMAP* bitmap, unsigned bpp) {
  Bitmap converted(bpp == 32 ? FreeImage_ConvertTo32Bits(bitmap)
                             : FreeImage_ConvertTo4Bits(bitmap));
  if (bpp == 32) {
    for (unsigned y = 0; y < FreeImage_GetHeight(converted.get()); ++y) {
      BYTE* line = FreeImage_GetScanLine(converted.get(), static_cast<int>(y));
      for (unsigned x = 0; x < FreeImage_GetWidth(converted.get()); ++x) {
        line[4 * x + FI_RGBA_ALPHA] = static_cast<BYTE>(x + y);
      }
    }
    FreeImage_SetTransparent(converted.get(), TRUE);
  }
  return Save(FIF_PNG, converted.get(), 0);
}

// The PNG file png with a chunk of that type and data after its header
// chunk (8 bytes of signature, then 25 of IHDR).
Bytes WithChunk(Bytes png, const char type[4], const Bytes& data) {
  Bytes chunk{static_cast<std::uint8_t>(data.size() >> 24),
              static_cast<std::uint8_t>(data.size() >> 16),
              static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 4; i < chunk.size(); ++i) {
    crc ^= chunk[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  crc ^= 0xFFFFFFFFu;
  for (int shift = 24; shift >= 0; shift -= 8) {
    chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
  }
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// What the library gives for the file in this process: its offer (rows
// aside), its rows and its reports, each as the decoder sends it.
struct Expected {
  bool loaded = false;
  Offer offer{};
  Bytes rows;
  std::vector<std::string> reports;
};

std::vector<std::string>* capture = nullptr;

void Capture(FREE_IMAGE_FORMAT fif, const char* text) {
  capture->push_back(ReportPayload(fif, text));
}

Expected LoadInProcess(const Bytes& file, FREE_IMAGE_FORMAT fif) {
  Expected expected;
  capture = &expected.reports;
  RouteLibraryReports(Capture);
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(file.data()), file.size());
  Bitmap bitmap(FreeImage_LoadFromMemory(fif, memory, 0));
  FreeImage_CloseMemory(memory);
  InstallLibraryDiagnostics();
  if (bitmap) {
    expected.loaded = true;
    expected.offer = OfferOf(fif, bitmap.get());
    const BYTE* bits = FreeImage_GetBits(bitmap.get());
    expected.rows.assign(bits, bits + std::size_t{expected.offer.pitch} * expected.offer.height);
  }
  return expected;
}

// Every field but where the rows lie.
bool SameBitmap(const Offer& one, const Offer& other) {
  return one.fif == other.fif && one.width == other.width && one.height == other.height &&
         one.bpp == other.bpp && one.pitch == other.pitch &&
         one.dotsPerMeterX == other.dotsPerMeterX && one.dotsPerMeterY == other.dotsPerMeterY &&
         std::memcmp(one.palette, other.palette, sizeof one.palette) == 0 &&
         one.imageType == other.imageType && one.orientation == other.orientation &&
         one.transparencyCount == other.transparencyCount &&
         std::memcmp(one.transparency, other.transparency, sizeof one.transparency) == 0;
}

template <typename Payload>
Payload Unpacked(const ChannelMessage& message) {
  Payload payload{};
  EXPECT_EQ(message.payload.size(), sizeof payload);
  std::memcpy(&payload, message.payload.data(), std::min(sizeof payload, message.payload.size()));
  return payload;
}

template <typename Payload>
void Instruct(DecoderChannel channel, ToolInstructionKind kind, const Payload& payload) {
  SendMessage(channel, kind, &payload, sizeof payload);
}

// How the stand-in tool behaves: it paces the decoder to a bound of
// rowsAhead rows, or not at all, giving every final row back only once the
// decoder holds more than that, and with closeWhenHeld it leaves instead,
// the first time. It reads the rows as they are told final, unless the
// decoder is to fail after telling them: it then frees them at once.
struct Pacing {
  std::uint32_t rowsAhead = 0;
  bool closeWhenHeld = false;
  bool readsRows = true;
};

// What the decoder said, and what the stand-in tool saw of its rows.
struct Conversation {
  std::vector<std::uint8_t> kinds;  // of every message but reports
  std::vector<std::string> reports;
  bool started = false;
  Offer start{};
  std::vector<std::uint32_t> finals;
  bool offered = false;
  Offer offer{};
  Failure failure{};
  Bytes rows;         // each row as it was when told final, or at the offer
  std::string wrong;  // the first thing the tool saw go wrong
};

void Note(Conversation* run, const std::string& what) {
  if (run->wrong.empty()) {
    run->wrong = what;
  }
}

// The decoder at work on request: on a thread of this process, unconfined
// (sandboxData 0), or in a decoder process of its own, in its sandbox, of
// that much data memory.
class DecoderUnderTest {
 public:
  DecoderUnderTest(const DecodeRequest& request, std::uint64_t sandboxData) : request_(request) {
    if (sandboxData != 0) {
      sandboxed_ = true;
      process_ = StartDecoderProcess(
          DecoderLimits{sandboxData, 20, 20},
          [this](const DecoderSide& side) { DecodeImage(request_, side); }, PrepareDecoders);
      EXPECT_GT(process_.pid, 0);
      tool_ = process_.channel;
      return;
    }
    EXPECT_TRUE(OpenChannelPair(&tool_, &decoderEnd_));
    thread_ = std::thread([this] {
      DecodeImage(request_, DecoderSide{decoderEnd_, false, 0});
      ended_.set_value();
    });
  }

  DecoderChannel channel() const { return tool_; }

  // What answers the thread starts of a sandboxed decoder while the tool
  // waits for its messages (it starts one as it decodes a JPEG).
  DecoderThreads* threads() { return sandboxed_ ? &process_.threads : nullptr; }

  // Copies bytes of the decoder's memory at address into into.
  bool Read(std::uint64_t address, void* into, std::size_t bytes) const {
    if (!sandboxed_) {
      std::memcpy(into, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), bytes);
      return true;
    }
    iovec local{into, bytes};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), bytes};
    return process_vm_readv(process_.pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
  }

  // Leaves, closing the tool's end, and waits for the decoder to finish by
  // itself: false when it has not within seconds.
  bool Finish() {
    if (sandboxed_) {
      if (process_.pid <= 0) {
        return false;
      }
      shutdown(process_.channel.incoming, SHUT_RDWR);
      const DecoderEnd end =
          AwaitDecoderEnd(&process_, std::chrono::steady_clock::now() + std::chrono::seconds(20));
      return end.signal == 0 && end.exitStatus == 0;
    }
    // A message the decoder takes for no instruction, then the end: a
    // message, unlike a close, orders the tool's reads of the rows before
    // the decoder frees them, as ThreadSanitizer sees it.
    SendMessage(tool_, 0, nullptr, 0);
    CloseChannel(&tool_);
    if (ended_.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      std::fprintf(stderr, "the decoder still runs after its tool has gone\n");
      std::_Exit(1);
    }
    thread_.join();
    CloseChannel(&decoderEnd_);
    return true;
  }

 private:
  DecodeRequest request_;
  bool sandboxed_ = false;
  DecoderProcess process_;
  DecoderChannel tool_, decoderEnd_;
  std::thread thread_;
  std::promise<void> ended_;
};

// Copies rows [from, to) from the picture's top out of the decoder's rows,
// checking each is already the library's.
void TakeRows(Conversation* run, const DecoderUnderTest& decoder, const Expected& expected,
              std::uint32_t from, std::uint32_t to) {
  const Offer& start = run->start;
  for (std::uint32_t top = from; top < to; ++top) {
    const std::size_t offset = std::size_t{start.height - 1 - top} * start.pitch;
    if (!decoder.Read(start.rowsAddress + offset, run->rows.data() + offset, start.pitch)) {
      Note(run, "row " + std::to_string(top) + " cannot be read");
    } else if (expected.loaded && expected.rows.size() == run->rows.size() &&
               std::memcmp(run->rows.data() + offset, expected.rows.data() + offset, start.pitch) !=
                   0) {
      Note(run, "row " + std::to_string(top) + " from the top told final before it was");
    }
  }
}

Conversation Converse(const Bytes& file, const char* extension, const Expected& expected,
                      Pacing pacing = {}, std::uint64_t sandboxData = 0, bool rowsAsDecoded = true,
                      std::uint64_t memoryLeft = std::uint64_t{1} << 30) {
  const DecodeRequest request{file.data(), file.size(), extension, 0,
                              memoryLeft,  false,       false,     rowsAsDecoded};
  DecoderUnderTest decoder(request, sandboxData);
  DecoderChannel tool = decoder.channel();
  if (pacing.rowsAhead != 0) {
    // Before the decoder starts, so that it reads the bound at its first report.
    Instruct(tool, kPaceRowsInstruction,
             RowsAhead{std::uint64_t{pacing.rowsAhead} * expected.offer.pitch});
  }
  Conversation run;
  std::uint64_t givenBackFrom = 0;  // as the decoder counts it
  std::uint32_t heldChecks = 0;
  ChannelMessage message;
  while (ReceiveMessage(tool, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                        &message, decoder.threads()) == Receipt::kMessage) {
    if (message.kind == kReportMessage) {
      run.reports.push_back(message.payload);
      continue;
    }
    run.kinds.push_back(message.kind);
    if (message.kind == kRowsStartMessage) {
      run.start = Unpacked<Offer>(message);
      run.started = true;
      run.rows.assign(std::size_t{run.start.pitch} * run.start.height, 0);
      givenBackFrom = run.rows.size();
    } else if (message.kind == kRowsFinalMessage) {
      const std::uint32_t fromTop = Unpacked<RowsFinal>(message).fromTop;
      const std::uint32_t before = run.finals.empty() ? 0 : run.finals.back();
      if (!run.started || fromTop <= before || fromTop > run.start.height) {
        Note(&run, "rows final out of order: " + std::to_string(fromTop));
        break;
      }
      const std::uint64_t bound = std::uint64_t{pacing.rowsAhead} * run.start.pitch;
      const std::uint64_t heldBefore =
          std::uint64_t{before} * run.start.pitch - (run.rows.size() - givenBackFrom);
      if (pacing.rowsAhead != 0 && !run.finals.empty() && heldBefore > bound) {
        Note(&run, "ran past the bound: " + std::to_string(fromTop));
      }
      run.finals.push_back(fromTop);
      if (pacing.readsRows) {
        TakeRows(&run, decoder, expected, before, fromTop);
      }
      const std::uint64_t held =
          std::uint64_t{fromTop} * run.start.pitch - (run.rows.size() - givenBackFrom);
      if (pacing.rowsAhead != 0 && held > bound && fromTop < run.start.height) {
        if (pacing.closeWhenHeld) {
          break;
        }
        // The decoder waits: nothing more comes but reports until rows are given back.
        ChannelMessage early;
        while (heldChecks < 3 &&
               ReceiveMessage(tool,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(30),
                              &early, decoder.threads()) == Receipt::kMessage) {
          if (early.kind != kReportMessage) {
            Note(&run, "went on without a give-back after " + std::to_string(fromTop));
            break;
          }
          run.reports.push_back(early.payload);
        }
        ++heldChecks;
        const std::uint64_t from = std::uint64_t{run.start.height - fromTop} * run.start.pitch;
        Instruct(tool, kGiveBackRowsInstruction, RowsGivenBack{from, givenBackFrom - from});
        givenBackFrom = from;
      }
    } else if (message.kind == kOfferMessage) {
      run.offer = Unpacked<Offer>(message);
      run.offered = true;
      if (run.started) {
        TakeRows(&run, decoder, expected, run.finals.empty() ? 0 : run.finals.back(),
                 run.start.height);
      } else {
        run.rows.resize(std::size_t{run.offer.pitch} * run.offer.height);
        if (!decoder.Read(run.offer.rowsAddress, run.rows.data(), run.rows.size())) {
          Note(&run, "the rows offered cannot be read");
        }
      }
      break;
    } else if (message.kind == kFailureMessage) {
      run.failure = Unpacked<Failure>(message);
      break;
    }
  }
  if (!decoder.Finish()) {
    Note(&run, "the decoder did not end by itself");
  }
  return run;
}

std::vector<std::uint8_t> Kinds(std::initializer_list<std::uint8_t> kinds) { return kinds; }

struct Case {
  const char* name;
  Bytes file;
  bool streams;  // rows told as decoded
  bool offered;  // and in the end offered
};

std::string Extension(const Bytes& file) {
  return file.size() > 1 && file[0] == 0xFF ? ".jpg" : ".png";
}

constexpr std::uint64_t kSandboxData = std::uint64_t{1} << 30;

// The whole conversation of each case against the library in this process.
void ExpectTheLibrarysPicture(const Case& c) {
  SCOPED_TRACE(c.name);
  const FREE_IMAGE_FORMAT fif = Extension(c.file) == ".jpg" ? FIF_JPEG : FIF_PNG;
  const Expected expected = LoadInProcess(c.file, fif);
  const Conversation run =
      Converse(c.file, Extension(c.file).c_str(), expected, Pacing{0, false, c.offered});
  EXPECT_EQ(run.wrong, "");
  EXPECT_EQ(run.reports, expected.reports);
  EXPECT_EQ(run.started, c.streams);
  EXPECT_EQ(run.offered, c.offered);
  ASSERT_GE(run.kinds.size(), 3u);
  EXPECT_EQ(run.kinds[0], kFormatMessage);
  EXPECT_EQ(run.kinds[1], kAnnouncementMessage);
  const std::size_t finals = run.finals.size();
  if (c.streams) {
    ASSERT_GE(run.kinds.size(), 4u);
    EXPECT_EQ(run.kinds[2], kRowsStartMessage);
    EXPECT_GE(finals, 1u);
    EXPECT_LE(finals, 257u);
    EXPECT_EQ(run.kinds.size(), 4 + finals);
    EXPECT_TRUE(std::all_of(run.kinds.begin() + 3, run.kinds.end() - 1,
                            [](std::uint8_t kind) { return kind == kRowsFinalMessage; }));
    if (c.offered) {
      EXPECT_EQ(run.finals.back(), run.start.height);
      EXPECT_TRUE(SameBitmap(run.start, run.offer));
      EXPECT_EQ(run.start.rowsAddress, run.offer.rowsAddress);
    }
  } else {
    EXPECT_EQ(run.kinds.size(), 3u);
  }
  EXPECT_EQ(run.kinds.back(), c.offered ? kOfferMessage : kFailureMessage);
  if (c.offered) {
    ASSERT_TRUE(expected.loaded);
    EXPECT_TRUE(SameBitmap(run.offer, expected.offer));
    EXPECT_TRUE(run.rows == expected.rows);
  }
}

Bytes Jpeg(unsigned bpp, int flags, unsigned width = 200, unsigned height = 150) {
  Bitmap picture = MakePicture(bpp, width, height);
  return Save(FIF_JPEG, picture.get(), flags);
}

TEST(RowsAsDecoded, JpegRowsComeAsDecodedAndGiveTheLibrarysPicture) {
  Bytes secondStart = Jpeg(24, 0);
  secondStart.insert(secondStart.end() - 2, {0xFF, 0xD8});
  Bytes cut = Jpeg(24, JPEG_SUBSAMPLING_444);
  cut.resize(cut.size() * 2 / 3);
  Bitmap cmykSource = MakePicture(24, 64, 48);
  const Case cases[] = {
      {"colour 4:2:0", Jpeg(24, 0), true, true},
      {"colour 4:4:4", Jpeg(24, JPEG_SUBSAMPLING_444 | JPEG_QUALITYGOOD), true, true},
      {"colour 4:2:2 progressive", Jpeg(24, JPEG_SUBSAMPLING_422 | JPEG_PROGRESSIVE), true, true},
      {"grey", Jpeg(8, 0, 301, 777), true, true},
      {"grey progressive", Jpeg(8, JPEG_PROGRESSIVE, 33, 1), true, true},
      {"one pixel", Jpeg(24, 0, 1, 1), true, true},
      // Every row is final, then the library gives up on the file's end.
      {"a second start of image after the last scan", secondStart, true, false},
      {"cut short", cut, true, true},
  };
  for (const Case& c : cases) {
    ExpectTheLibrarysPicture(c);
  }
}

TEST(RowsAsDecoded, JpegsTheRowDecoderLeavesGoThroughTheLibrary) {
  // A comment the library does not store as it stands: an APP1 block that is
  // no Exif, which the row decoder declines.
  Bytes marked = Jpeg(24, 0);
  const std::uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x06, 'T', 'e', 's', 't'};
  marked.insert(marked.begin() + 2, std::begin(app1), std::end(app1));
  ExpectTheLibrarysPicture({"an unknown APP1 block", marked, false, true});
}

TEST(RowsAsDecoded, PngRowsComeAsLibpngWritesThem) {
  Bitmap colour = MakePicture(24, 123, 700);
  Bitmap grey = MakePicture(8, 64, 97);
  Bitmap palette = MakePicture(8, 40, 30, true);
  Bytes cut = Save(FIF_PNG, colour.get(), 0);
  cut.resize(cut.size() / 2);
  const Case cases[] = {
      {"RGB", Save(FIF_PNG, colour.get(), 0), true, true},
      {"grey", Save(FIF_PNG, grey.get(), 0), true, true},
      {"palette with transparency", Save(FIF_PNG, palette.get(), 0), true, true},
      // A transparent grey level, which the library makes a transparency table of.
      {"grey with tRNS", WithChunk(Save(FIF_PNG, grey.get(), 0), "tRNS", {0, 7}), true, true},
      {"cut short", cut, true, false},
      // Rows become final only in the last pass.
      {"interlaced", Save(FIF_PNG, colour.get(), PNG_INTERLACED), false, true},
      // Kinds the tool does not take.
      {"RGBA", Converted(colour.get(), 32), false, false},
      {"4-bit palette", Converted(palette.get(), 4), false, false},
      {"16-bit grey", Save(FIF_PNG, Bitmap(FreeImage_ConvertToUINT16(grey.get())).get(), 0), false,
       false},
  };
  for (const Case& c : cases) {
    ExpectTheLibrarysPicture(c);
  }
}

TEST(RowsAsDecoded, WaitsForGiveBacksOnceAsFarAheadAsTheToolAllows) {
  Bitmap colour = MakePicture(24, 90, 600);
  for (const Bytes& file : {Save(FIF_PNG, colour.get(), 0), Save(FIF_JPEG, colour.get(), 0)}) {
    const bool jpeg = file[0] == 0xFF;
    SCOPED_TRACE(jpeg ? "JPEG" : "PNG");
    const Expected expected = LoadInProcess(file, jpeg ? FIF_JPEG : FIF_PNG);
    const Conversation run = Converse(file, jpeg ? ".jpg" : ".png", expected, Pacing{20});
    EXPECT_EQ(run.wrong, "");
    ASSERT_TRUE(run.offered);
    EXPECT_EQ(run.finals.back(), 600u);
    EXPECT_TRUE(run.rows == expected.rows);
  }
}

TEST(RowsAsDecoded, TellsAndWaitsInsideTheDecodersSandbox) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread keeps a decoder process from starting";
#endif

  Bitmap colour = MakePicture(24, 90, 600);
  for (const Bytes& file : {Save(FIF_PNG, colour.get(), 0), Save(FIF_JPEG, colour.get(), 0)}) {
    const bool jpeg = file[0] == 0xFF;
    SCOPED_TRACE(jpeg ? "JPEG" : "PNG");
    const Expected expected = LoadInProcess(file, jpeg ? FIF_JPEG : FIF_PNG);
    // The pace goes to a decoder already running, which reads it at its
    // next report: on a loaded machine it may report a few rows before it
    // does, so a run that went on is tried again, twice at most.
    Conversation run;
    for (int attempt = 0; attempt < 3; ++attempt) {
      run = Converse(file, jpeg ? ".jpg" : ".png", expected, Pacing{20}, kSandboxData);
      if (run.wrong.empty()) {
        break;
      }
    }
    EXPECT_EQ(run.wrong, "");
    ASSERT_TRUE(run.offered);
    EXPECT_EQ(run.finals.back(), 600u);
    EXPECT_TRUE(run.rows == expected.rows);
    EXPECT_EQ(run.reports, expected.reports);
  }
}

// A grey JPEG of 110 MB of bitmap, more than the room the decoder always has
// beside its data limit (96 MiB).
const Bytes& LargeGreyJpeg() {
  static const Bytes file = [] {
    constexpr unsigned kWidth = 11000, kHeight = 10000;
    Bitmap grey(FreeImage_Allocate(kWidth, kHeight, 8));
    for (unsigned y = 0; y < kHeight; ++y) {
      std::memset(FreeImage_GetScanLine(grey.get(), static_cast<int>(y)), y / 40, kWidth);
    }
    return Save(FIF_JPEG, grey.get(), 0);
  }();
  return file;
}

// Where only a window of the bitmap is ever resident, it may take more than
// the memory left; a JPEG the row decoder leaves to the library is held
// whole, and so to the memory left.
TEST(RowsAsDecoded, OnlyABitmapWhoseRowsAreToldMayPassTheMemoryLeft) {
  const Bytes& file = LargeGreyJpeg();
  Bytes declined = file;
  const std::uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x06, 'T', 'e', 's', 't'};
  declined.insert(declined.begin() + 2, std::begin(app1), std::end(app1));
  const Expected expected = LoadInProcess(file, FIF_JPEG);
  // Less than the bitmap, more than its window.
  constexpr std::uint64_t kMemoryLeft = 100'000'000;
  ASSERT_GT(std::uint64_t{expected.offer.pitch} * expected.offer.height, kMemoryLeft);
  const Conversation told = Converse(file, ".jpg", expected, {}, 0, true, kMemoryLeft);
  EXPECT_EQ(told.wrong, "");
  EXPECT_TRUE(told.started);
  EXPECT_TRUE(told.offered);
  EXPECT_TRUE(told.rows == expected.rows);
  for (bool rowsAsDecoded : {true, false}) {
    SCOPED_TRACE(rowsAsDecoded);
    const Bytes& whole = rowsAsDecoded ? declined : file;
    const Conversation held = Converse(whole, ".jpg", expected, {}, 0, rowsAsDecoded, kMemoryLeft);
    EXPECT_FALSE(held.started);
    EXPECT_FALSE(held.offered);
    EXPECT_EQ(held.failure.outcome, kDeclaresTooMuch);
    EXPECT_EQ(held.failure.width, expected.offer.width);
  }
}

// The row decoder makes the bitmap the library's loader makes, with less
// memory around it: under the least data limit the library's load decodes
// the picture in, so does it, and under a limit too low for the bitmap it
// fails as the library's load does.
TEST(RowsAsDecoded, NeedsNoMoreMemoryThanTheLibrarysLoad) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's builds run their decoders without a data limit";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread keeps a decoder process from starting";
#endif
  const Bytes& file = LargeGreyJpeg();
  const Expected expected = LoadInProcess(file, FIF_JPEG);
  const auto run = [&](std::uint64_t limit, bool rowsAsDecoded) {
    Conversation conversation = Converse(file, ".jpg", expected, {}, limit, rowsAsDecoded);
    EXPECT_EQ(conversation.wrong, "") << limit;
    return conversation;
  };
  const Conversation starved = run(1, true);
  const Conversation starvedLibrary = run(1, false);
  ASSERT_FALSE(starvedLibrary.offered);
  EXPECT_EQ(starvedLibrary.failure.outcome, kOutOfMemory);
  EXPECT_FALSE(starved.started);
  EXPECT_EQ(starved.failure.outcome, starvedLibrary.failure.outcome);
  EXPECT_EQ(starved.reports, starvedLibrary.reports);
  // The least limit, to 1 MiB, under which the library's load decodes it.
  std::uint64_t fails = 1, decodes = std::uint64_t{32} << 20;
  ASSERT_TRUE(run(decodes, false).offered);
  while (decodes - fails > (1u << 20)) {
    const std::uint64_t middle = fails + (decodes - fails) / 2;
    (run(middle, false).offered ? decodes : fails) = middle;
  }
  const Conversation tight = run(fails, true);
  EXPECT_TRUE(tight.offered || tight.failure.outcome == kOutOfMemory);
  if (tight.offered) {
    EXPECT_TRUE(tight.rows == expected.rows);
  }
  const Conversation enough = run(decodes, true);
  ASSERT_TRUE(enough.offered);
  EXPECT_TRUE(enough.started);
  EXPECT_TRUE(enough.rows == expected.rows);
}

TEST(RowsAsDecoded, AToolThatLeavesWhileItPacesDoesNotHoldTheDecoder) {
  Bitmap colour = MakePicture(24, 90, 600);
  for (const Bytes& file : {Save(FIF_PNG, colour.get(), 0), Save(FIF_JPEG, colour.get(), 0)}) {
    const Expected expected = LoadInProcess(file, file[0] == 0xFF ? FIF_JPEG : FIF_PNG);
    const Conversation run =
        Converse(file, file[0] == 0xFF ? ".jpg" : ".png", expected, Pacing{20, true});
    EXPECT_EQ(run.wrong, "");
    EXPECT_FALSE(run.offered);
    EXPECT_LT(run.finals.back(), 600u);
  }
}

// Where the decoder cannot look whether anything has come (here its
// instructions come through a pipe, on which recv fails; in a sandbox that
// refused recvfrom), it never learns of the pace, and goes on unpaced to
// the same bitmap.
TEST(RowsAsDecoded, GoesOnUnpacedWhereItCannotLookAtTheChannel) {
  Bitmap colour = MakePicture(24, 90, 600);
  const Bytes file = Save(FIF_PNG, colour.get(), 0);
  const Expected expected = LoadInProcess(file, FIF_PNG);
  DecoderChannel tool, decoderEnd;
  ASSERT_TRUE(OpenChannelPair(&tool, &decoderEnd));
  int instructions[2];
  ASSERT_EQ(pipe(instructions), 0);
  char pace[kMessageFrameBytes + sizeof(RowsAhead)];
  WriteFrame(kPaceRowsInstruction, sizeof(RowsAhead), pace);
  const RowsAhead oneRow{expected.offer.pitch};
  std::memcpy(pace + kMessageFrameBytes, &oneRow, sizeof oneRow);
  ASSERT_EQ(write(instructions[1], pace, sizeof pace), static_cast<ssize_t>(sizeof pace));
  const DecodeRequest request{file.data(), file.size(), ".png", 0, std::uint64_t{1} << 30,
                              false,       false,       true};
  std::thread decoder([&] {
    DecodeImage(request, DecoderSide{{instructions[0], decoderEnd.outgoing}, false, 0});
  });
  std::vector<std::uint32_t> finals;
  Bytes rows;
  ChannelMessage message;
  while (ReceiveMessage(tool, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                        &message) == Receipt::kMessage &&
         message.kind != kFailureMessage) {
    if (message.kind == kRowsFinalMessage) {
      finals.push_back(Unpacked<RowsFinal>(message).fromTop);
    } else if (message.kind == kOfferMessage) {
      const Offer offer = Unpacked<Offer>(message);
      const auto* bits = reinterpret_cast<const std::uint8_t*>(offer.rowsAddress);
      rows.assign(bits, bits + std::size_t{offer.pitch} * offer.height);
      break;
    }
  }
  // The hand-over reads the pace, skips it, and ends at a message that is no
  // instruction (which, unlike a close, ThreadSanitizer sees order the
  // reads of the rows before they are freed).
  char end[kMessageFrameBytes];
  WriteFrame(0, 0, end);
  ASSERT_EQ(write(instructions[1], end, sizeof end), static_cast<ssize_t>(sizeof end));
  close(instructions[1]);
  decoder.join();
  close(instructions[0]);
  CloseChannel(&tool);
  CloseChannel(&decoderEnd);
  ASSERT_FALSE(finals.empty());
  EXPECT_EQ(finals.back(), 600u);
  EXPECT_TRUE(rows == expected.rows);
}

TEST(RowsAsDecoded, NothingIsToldUnlessAsked) {
  Bitmap colour = MakePicture(24, 50, 40);
  for (const Bytes& file : {Save(FIF_PNG, colour.get(), 0), Save(FIF_JPEG, colour.get(), 0)}) {
    DecoderChannel tool, decoderEnd;
    ASSERT_TRUE(OpenChannelPair(&tool, &decoderEnd));
    DecodeRequest request{file.data(), file.size(), nullptr, 0, std::uint64_t{1} << 34};
    std::thread decoder([&] { DecodeImage(request, DecoderSide{decoderEnd, false, 0}); });
    std::vector<std::uint8_t> kinds;
    ChannelMessage message;
    while (ReceiveMessage(tool, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                          &message) == Receipt::kMessage) {
      kinds.push_back(message.kind);
      if (message.kind == kOfferMessage || message.kind == kFailureMessage) {
        break;
      }
    }
    CloseChannel(&tool);
    decoder.join();
    CloseChannel(&decoderEnd);
    EXPECT_EQ(kinds, Kinds({kFormatMessage, kAnnouncementMessage, kOfferMessage}));
  }
}

}  // namespace
