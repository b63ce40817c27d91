// The tool's side of a decoding, against a stand-in decoder on a thread of
// this process that says what a test wants: every claim is checked before the
// tool spends memory on it, and the rows come across whichever way the
// system allows.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CopyDecodedImage.h"
#include "DecodeBudget.h"
#include "DecodeImage.h"
#include "DecoderMessages.h"
#include "DecoderRows.h"
#include "LoadAnyImage.h"
#include "ReceiveDecodedImage.h"
#include "ReceivedRows.h"
#include "SourceRows.h"
#include "StartThreads.h"
#include "TestBitmaps.h"
#include "ToolRun.h"

namespace {

constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;

template <typename Payload>
void Say(const DecoderChannel& channel, DecoderMessageKind kind, const Payload& payload) {
  ASSERT_TRUE(SendMessage(channel, kind, &payload, sizeof payload));
}

// Runs the tool's side against decoder, which speaks on its own end of the
// channel on a thread, with an input of the given bytes.
DecodeResult Receive(const std::string& file,
                     const std::function<void(const DecoderChannel&)>& decoder,
                     std::uint64_t memoryLeft = kPlenty, bool anyKind = false) {
  DecoderProcess tool;
  DecoderChannel decoderEnd;
  EXPECT_TRUE(OpenChannelPair(&tool.channel, &decoderEnd));
  std::thread speaker([&] {
    decoder(decoderEnd);
    CloseChannel(&decoderEnd);  // as a decoder's end closes when it ends
  });
  InputBytes input;
  input.data = reinterpret_cast<const std::uint8_t*>(file.data());
  input.size = file.size();
  DecodeResult result = ReceiveDecodedImage(&tool, getpid(), input, memoryLeft, anyKind);
  CloseChannel(&tool.channel);  // a stand-in still waiting for an answer hears the end
  speaker.join();
  return result;
}

// A private mapping of height rows of pitch bytes, row y filled with
// y % 251; MAP_FAILED when it cannot be had.
void* MapNumberedRows(std::uint32_t pitch, std::uint32_t height) {
  const std::uint64_t bytes = std::uint64_t{pitch} * height;
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  for (std::uint32_t y = 0; mapped != MAP_FAILED && y < height; ++y) {
    std::memset(static_cast<std::uint8_t*>(mapped) + std::uint64_t{y} * pitch,
                static_cast<int>(y % 251), pitch);
  }
  return mapped;
}

// Copies of runs of neighbours and of single rows of MapNumberedRows' rows,
// and none past the last.
void ExpectCopiesNumberedRows(SourceRows& rows, std::uint32_t pitch, std::uint32_t height) {
  const std::vector<std::uint32_t> wanted = {0, 1, 2, 7, height - 2, height - 1};
  std::vector<std::uint8_t> copied(wanted.size() * pitch);
  ASSERT_TRUE(rows.Copy(wanted.data(), wanted.size(), copied.data()));
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    EXPECT_EQ(copied[k * pitch], wanted[k] % 251) << "row " << wanted[k];
    EXPECT_EQ(copied[k * pitch + pitch - 1], wanted[k] % 251) << "row " << wanted[k];
  }
  EXPECT_FALSE(rows.Copy(&height, 1, copied.data())) << "a row past the last";
}

// What a decoder says up to its offer, with a header that tells no size.
void SayUpToOffer(const DecoderChannel& channel, const Offer& offer) {
  Say(channel, kFormatMessage, FormatFound{offer.fif});
  Say(channel, kAnnouncementMessage, Announcement{offer.fif, 0, 0, 0});
  Say(channel, kOfferMessage, offer);
}

// The bitmap as the library writes it in format fif.
std::string FileOf(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  BYTE* bytes = nullptr;
  DWORD size = 0;
  std::string file;
  if (FreeImage_SaveToMemory(fif, bitmap, memory, 0) &&
      FreeImage_AcquireMemory(memory, &bytes, &size)) {
    file.assign(reinterpret_cast<const char*>(bytes), size);
  }
  FreeImage_CloseMemory(memory);
  return file;
}

// The pixel rows of a received image, copied one by one from where they are.
Rows RowsOf(const DecodedImage& image) {
  const SourceGeometry& geometry = image.geometry();
  const std::size_t rowBytes = std::size_t{geometry.width} * (geometry.bpp / 8);
  Rows rows(geometry.height);
  std::vector<std::uint8_t> row(RowPitch(geometry));
  for (std::uint32_t y = 0; y < geometry.height; ++y) {
    EXPECT_TRUE(image.rows().Copy(&y, 1, row.data())) << "row " << y;
    rows[y].assign(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(rowBytes));
  }
  return rows;
}

// A decoder that finds fif and offers offer, then waits for the tool.
std::function<void(const DecoderChannel&)> Offering(const Offer& offer) {
  return [offer](const DecoderChannel& channel) {
    SayUpToOffer(channel, offer);
    ChannelMessage answer;
    ReceiveMessage(channel, Deadline::max(), &answer);
  };
}

// The palette kind is the library's reading of the offered palette: a grey
// ramp that descends is min-is-white; one that ascends, or any colour, is
// not.
TEST(ReceiveDecodedImage, TakesTheRowsPaletteKindAndResolutionOffered) {
  enum class Palette { kAscending, kDescending, kColour };
  struct Case {
    unsigned bpp;
    Palette palette;
    bool minIsWhite;
  };
  for (const Case& c : {Case{24, Palette::kAscending, false}, Case{8, Palette::kAscending, false},
                        Case{8, Palette::kDescending, true}, Case{8, Palette::kColour, false}}) {
    SCOPED_TRACE(std::to_string(c.bpp) + "-bit, palette " + std::to_string(int(c.palette)));
    Bitmap source = MakeRandomBitmap(c.bpp, 13, 7, c.bpp);
    FreeImage_SetDotsPerMeterX(source.get(), 3780);
    FreeImage_SetDotsPerMeterY(source.get(), 19);
    if (c.bpp == 8) {
      RGBQUAD* palette = FreeImage_GetPalette(source.get());
      for (int i = 0; i < 256; ++i) {
        const BYTE level = static_cast<BYTE>(c.palette == Palette::kDescending ? 255 - i : i);
        palette[i] = RGBQUAD{level, level, level, 0};
      }
      if (c.palette == Palette::kColour) {
        palette[7].rgbRed = 200;
      }
    }
    const DecodeResult result =
        Receive(FileOf(source.get(), FIF_PNG), Offering(OfferOf(FIF_PNG, source.get())));
    ASSERT_TRUE(result.image);
    const SourceGeometry& image = result.image.geometry();
    EXPECT_EQ(result.failure.outcome, kDecoded);
    EXPECT_TRUE(result.rowsInDecoder) << "rows copied out of the decoder whole";
    EXPECT_EQ(RowsOf(result.image), PixelRows(source.get()));
    EXPECT_EQ(image.width, 13u);
    EXPECT_EQ(image.height, 7u);
    EXPECT_EQ(image.bpp, c.bpp);
    EXPECT_EQ(image.dotsPerMeterX, 3780u);
    EXPECT_EQ(image.dotsPerMeterY, 19u);
    EXPECT_EQ(image.minIsWhite, c.minIsWhite);
  }
}

// Where the tool cannot read the decoder's memory (here: the address is
// wrong, as when the system refuses), the decoder sends the rows over the
// channel, in pieces of any size; a piece past their end, a message of
// another kind or a decoder that ends before the last piece give no image.
TEST(ReceiveDecodedImage, HasTheDecoderSendTheRowsWhenTheyCannotBeRead) {
  Bitmap source = MakeRandomBitmap(24, 101, 37, 5);
  Offer offer = OfferOf(FIF_PNG, source.get());
  offer.rowsAddress = 8;  // nothing is mapped there
  const std::uint64_t bytes = std::uint64_t{offer.pitch} * offer.height;
  const auto* bits = FreeImage_GetBits(source.get());
  struct Case {
    const char* name;
    std::vector<std::uint64_t> pieces;  // the bytes of each message of rows sent
    std::uint8_t lastKind;              // of a message sent after them, or 0
    std::uint64_t memoryLeft;
    DecodeProblem problem;
  };
  for (const Case& c : {
           Case{"in one piece", {bytes}, 0, kPlenty, DecodeProblem::kNone},
           Case{"in odd pieces", {1, 4095, 5000, bytes - 9096}, 0, kPlenty, DecodeProblem::kNone},
           Case{"a piece past the end", {bytes - 10, 11}, 0, kPlenty, DecodeProblem::kInconsistent},
           Case{"an empty piece", {0}, 0, kPlenty, DecodeProblem::kInconsistent},
           Case{"a message of another kind",
                {100},
                kOfferMessage,
                kPlenty,
                DecodeProblem::kInconsistent},
           Case{"the decoder ends", {bytes - 1}, 0, kPlenty, DecodeProblem::kInconsistent},
       }) {
    SCOPED_TRACE(c.name);
    const DecodeResult result = Receive(
        FileOf(source.get(), FIF_PNG),
        [&](const DecoderChannel& channel) {
          Say(channel, kFormatMessage, FormatFound{FIF_PNG});
          Say(channel, kAnnouncementMessage, Announcement{FIF_PNG, 101, 37, 24});
          Say(channel, kOfferMessage, offer);
          ChannelMessage answer;
          if (ReceiveMessage(channel, Deadline::max(), &answer) != Receipt::kMessage) {
            return;  // refused: the tool has closed its end
          }
          ASSERT_EQ(answer.kind, kCopyRowsInstruction);
          CopyRows copy{};
          ASSERT_EQ(answer.payload.size(), sizeof copy);
          std::memcpy(&copy, answer.payload.data(), sizeof copy);
          ASSERT_EQ(copy.bytes, bytes);
          std::uint64_t sent = 0;
          for (std::uint64_t piece : c.pieces) {
            const std::string zeros(piece, '\0');
            const void* from =
                sent + piece <= bytes ? static_cast<const void*>(bits + sent) : zeros.data();
            if (!SendMessage(channel, kRowsMessage, from, piece)) {
              return;
            }
            sent += piece;
          }
          if (c.lastKind != 0) {
            SendMessage(channel, c.lastKind, &offer, sizeof offer);
          }
        },
        c.memoryLeft);
    EXPECT_EQ(result.problem, c.problem);
    EXPECT_EQ(static_cast<bool>(result.image), c.problem == DecodeProblem::kNone);
    if (result.image) {
      EXPECT_FALSE(result.rowsInDecoder);
      EXPECT_EQ(RowsOf(result.image), PixelRows(source.get()));
    }
  }
}

// Rows left in the decoder's memory: Copy reads any rows, runs of
// neighbours and single ones, until that memory is gone, and from then on
// fails; the decoder is told of rows given back in steps of at least 4 MiB,
// and of the last ones whatever their size, each byte once.
TEST(DecoderRows, CopiesRowsUntilTheirMemoryIsGoneAndNamesRowsGivenBackOnce) {
  const std::uint32_t pitch = 3000, height = 5000;  // 15 MB
  const std::uint64_t bytes = std::uint64_t{pitch} * height;
  void* mapped = MapNumberedRows(pitch, height);
  ASSERT_NE(mapped, MAP_FAILED);
  DecoderChannel tool, decoder;
  ASSERT_TRUE(OpenChannelPair(&tool, &decoder));
  DecoderRows rows(getpid(), reinterpret_cast<std::uint64_t>(mapped), pitch, height, tool);
  ExpectCopiesNumberedRows(rows, pitch, height);

  // 1000 rows are 3 MB, too few to give back alone; 1500 are enough.
  rows.GiveBackFrom(4000);
  rows.GiveBackFrom(3500);
  rows.GiveBackFrom(3600);  // rows given back only grow
  rows.GiveBackFrom(0);
  CloseChannel(&tool);
  std::vector<int> timesNamed(height, 0);
  ChannelMessage message;
  while (ReceiveMessage(decoder, Deadline::max(), &message) == Receipt::kMessage) {
    ASSERT_EQ(message.kind, kGiveBackRowsInstruction);
    RowsGivenBack done{};
    ASSERT_EQ(message.payload.size(), sizeof done);
    std::memcpy(&done, message.payload.data(), sizeof done);
    ASSERT_EQ(done.offset % pitch, 0u);
    ASSERT_EQ(done.bytes % pitch, 0u);
    ASSERT_LE(done.offset + done.bytes, bytes);
    for (std::uint64_t y = done.offset / pitch; y < (done.offset + done.bytes) / pitch; ++y) {
      ++timesNamed[y];
    }
  }
  CloseChannel(&decoder);
  EXPECT_EQ(std::count(timesNamed.begin(), timesNamed.end(), 1), static_cast<long>(height));

  EXPECT_FALSE(rows.lost());
  ASSERT_EQ(munmap(mapped, bytes), 0);
  const std::uint32_t fifth = 5;
  std::vector<std::uint8_t> copied(pitch);
  EXPECT_FALSE(rows.Copy(&fifth, 1, copied.data())) << "rows whose memory is gone";
  EXPECT_TRUE(rows.lost());
  int reports = 0;
  rows.SetLossReport([&reports] { ++reports; });
  rows.ReportLoss();
  rows.ReportLoss();
  EXPECT_EQ(reports, 1);
}

// Rows the decoder sent into the tool's memory: Copy reads them there, and
// the pages of rows given back go back to the system, in steps of at least
// 4 MiB and the last ones whatever their size, every row still read kept.
TEST(ReceivedRows, CopiesRowsAndGivesBackThePagesOfRowsGivenBack) {
  const std::uint32_t pitch = 3000, height = 5000;  // 15 MB
  const std::uint64_t bytes = std::uint64_t{pitch} * height;
  void* mapped = MapNumberedRows(pitch, height);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* mapping = static_cast<std::uint8_t*>(mapped);
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const auto heldBytes = [&] {
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    EXPECT_EQ(mincore(mapping, bytes, resident.data()), 0);
    return static_cast<std::uint64_t>(std::count_if(resident.begin(), resident.end(),
                                                    [](unsigned char r) { return r & 1; })) *
           page;
  };
  const auto rowReads = [&](ReceivedRows& rows, std::uint32_t y) {
    std::vector<std::uint8_t> row(pitch);
    return rows.Copy(&y, 1, row.data()) && row.front() == y % 251 && row.back() == y % 251;
  };
  ASSERT_GE(heldBytes(), bytes);
  ReceivedRows rows(mapping, bytes, pitch, height);  // unmaps it when it goes
  ExpectCopiesNumberedRows(rows, pitch, height);

  rows.GiveBackFrom(4000);  // 3 MB: too few alone
  EXPECT_GE(heldBytes(), bytes);
  rows.GiveBackFrom(3000);  // 6 MB
  EXPECT_LE(heldBytes(), bytes - 2000u * pitch + page);
  EXPECT_TRUE(rowReads(rows, 2999)) << "the last row still read";
  rows.GiveBackFrom(3500);  // rows given back only grow
  EXPECT_TRUE(rowReads(rows, 2999));
  rows.GiveBackFrom(0);
  EXPECT_LE(heldBytes(), page);
  EXPECT_FALSE(rows.lost());
}

// For a format whose header the tool does not read (PCX).
TEST(ReceiveDecodedImage, RefusesOffersWhoseFieldsDisagree) {
  Bitmap source = MakeRandomBitmap(8, 5, 3, 1);
  const Offer good = OfferOf(FIF_PCX, source.get());
  struct Case {
    const char* what;
    std::function<void(Offer*)> change;
  };
  for (const Case& c : {
           Case{"32 bits a pixel",
                [](Offer* o) {
                  o->bpp = 32;
                  o->pitch = 20;
                }},
           Case{"no width", [](Offer* o) { o->width = 0; }},
           Case{"no height", [](Offer* o) { o->height = 0; }},
           Case{"a pitch that is not the width's", [](Offer* o) { o->pitch = 4; }},
           Case{"a wrapped pitch",
                [](Offer* o) {
                  o->width = 178956971;
                  o->bpp = 24;
                  o->pitch = 4;
                }},
           Case{"a width beyond int",
                [](Offer* o) {
                  o->width = INT_MAX + 1u;
                  o->pitch = INT_MAX + 1u;
                  o->height = 1;
                }},
       }) {
    Offer offer = good;
    c.change(&offer);
    const DecodeResult result = Receive("a small file", Offering(offer));
    EXPECT_FALSE(result.image) << c.what;
    EXPECT_TRUE(result.problem == DecodeProblem::kInconsistent ||
                result.failure.outcome == kDeclaresTooMuch)
        << c.what;
  }
}

// A decoder that lies about the size may not make the tool take (or touch)
// more than the file may hold: 2.5 GB from a 99-byte file (of a format whose
// header the tool does not read) is a bomb, in an announcement as in an
// offer, and so is 1 GB from a file that claims to be JPEG 2000 without its
// signature.
TEST(ReceiveDecodedImage, RefusesClaimsBeyondTheBudgetTheFileAllows) {
  const std::string tiny(99, 'x');
  Offer huge{};
  huge.fif = FIF_PCX;
  huge.width = 16384;
  huge.height = 50688;
  huge.bpp = 24;
  huge.pitch = 16384 * 3;
  huge.rowsAddress = 4096;
  DecodeResult offered = Receive(tiny, Offering(huge));
  EXPECT_FALSE(offered.image);
  EXPECT_EQ(offered.problem, DecodeProblem::kNone);
  EXPECT_EQ(offered.failure.outcome, kDeclaresTooMuch);
  EXPECT_EQ(offered.failure.width, 16384u);

  DecodeResult announced = Receive(tiny, [](const DecoderChannel& channel) {
    Say(channel, kFormatMessage, FormatFound{FIF_J2K});
    Say(channel, kAnnouncementMessage, Announcement{FIF_J2K, 20000, 20000, 24});
  });
  EXPECT_FALSE(announced.image);
  EXPECT_EQ(announced.failure.outcome, kDeclaresTooMuch);
  EXPECT_EQ(announced.failure.height, 20000u);
}

// Where the tool reads the header itself, the decoder's size must lie within
// the header's, announced or offered: anything more is a decoder gone wrong.
TEST(ReceiveDecodedImage, RefusesSizesTheHeaderDoesNotDeclare) {
  Bitmap source = MakeRandomBitmap(24, 13, 7, 4);
  const std::string png = FileOf(source.get(), FIF_PNG);
  const Offer honest = OfferOf(FIF_PNG, source.get());
  struct Case {
    const char* what;
    std::string file;
    Announcement announced;
    Offer offered;
  };
  Offer wider = honest;
  wider.width = 14;
  wider.pitch = 44;
  for (const Case& c : {
           Case{"an announcement of more rows", png, Announcement{FIF_PNG, 13, 8, 24}, honest},
           Case{"an announcement of more bits than the header allows", png,
                Announcement{FIF_PNG, 13, 7, 48}, honest},
           Case{"an offer of another width", png, Announcement{FIF_PNG, 0, 0, 0}, wider},
       }) {
    const DecodeResult result = Receive(c.file, [&c](const DecoderChannel& channel) {
      // The tool may stop listening after any of these.
      const FormatFound found{FIF_PNG};
      SendMessage(channel, kFormatMessage, &found, sizeof found);
      SendMessage(channel, kAnnouncementMessage, &c.announced, sizeof c.announced);
      SendMessage(channel, kOfferMessage, &c.offered, sizeof c.offered);
      ChannelMessage answer;
      ReceiveMessage(channel, Deadline::max(), &answer);
    });
    EXPECT_FALSE(result.image) << c.what;
    EXPECT_EQ(result.problem, DecodeProblem::kInconsistent) << c.what;
  }
}

// The library may decode less than a header declares (the first component
// of a JPEG 2000, the bitstream of a WebP frame): the declared size bounds
// it, and it is taken. A header the tool cannot read bounds nothing: the
// budget of the file does, as for a format the tool has no reader for.
TEST(ReceiveDecodedImage, TakesLessThanTheHeaderDeclaresAndAnySizeOfAHeaderItCannotRead) {
  Bitmap grey = MakeRandomBitmap(8, 13, 7, 4);
  Bitmap colour = MakeRandomBitmap(24, 13, 7, 4);
  Bitmap larger = MakeRandomBitmap(24, 14, 8, 4);
  struct Case {
    const char* what;
    std::string file;
    Announcement announced;
    FIBITMAP* offered;
  };
  for (const Case& c : {
           Case{"an offer of fewer bits", FileOf(colour.get(), FIF_PNG),
                Announcement{FIF_PNG, 13, 7, 24}, grey.get()},
           Case{"an announcement and an offer of fewer bits", FileOf(colour.get(), FIF_PNG),
                Announcement{FIF_PNG, 13, 7, 8}, grey.get()},
           Case{"an offer of fewer rows and columns", FileOf(larger.get(), FIF_PNG),
                Announcement{FIF_PNG, 13, 7, 24}, colour.get()},
           Case{"any size from a header cut short", FileOf(grey.get(), FIF_PNG).substr(0, 20),
                Announcement{FIF_PNG, 0, 0, 0}, larger.get()},
       }) {
    const Offer offer = OfferOf(FIF_PNG, c.offered);
    const DecodeResult result = Receive(c.file, [&c, &offer](const DecoderChannel& channel) {
      Say(channel, kFormatMessage, FormatFound{FIF_PNG});
      Say(channel, kAnnouncementMessage, c.announced);
      Say(channel, kOfferMessage, offer);
      ChannelMessage answer;
      ReceiveMessage(channel, Deadline::max(), &answer);
    });
    ASSERT_TRUE(result.image) << c.what;
    EXPECT_EQ(result.problem, DecodeProblem::kNone) << c.what;
    EXPECT_EQ(RowsOf(result.image), PixelRows(c.offered)) << c.what;
  }
}

TEST(ReceiveDecodedImage, RefusesMessagesOutOfTurn) {
  Bitmap source = MakeRandomBitmap(8, 5, 3, 1);
  const Offer offer = OfferOf(FIF_PNG, source.get());
  struct Case {
    const char* what;
    std::function<void(const DecoderChannel&)> say;
  };
  for (const Case& c : {
           Case{"an offer before the format",
                [&](const DecoderChannel& ch) { Say(ch, kOfferMessage, offer); }},
           Case{"an offer before the announcement",
                [&](const DecoderChannel& ch) {
                  Say(ch, kFormatMessage, FormatFound{FIF_PNG});
                  Say(ch, kOfferMessage, offer);
                }},
           Case{"the format twice",
                [](const DecoderChannel& ch) {
                  Say(ch, kFormatMessage, FormatFound{FIF_PNG});
                  Say(ch, kFormatMessage, FormatFound{FIF_PNG});
                }},
           Case{"a message of no known kind",
                [](const DecoderChannel& ch) { Say(ch, static_cast<DecoderMessageKind>(99), 0); }},
           Case{"a short format",
                [](const DecoderChannel& ch) { Say(ch, kFormatMessage, std::uint8_t{1}); }},
           Case{"a failure that says it decoded",
                [](const DecoderChannel& ch) {
                  Say(ch, kFailureMessage, Failure{kDecoded, 0, 0, 0, 0});
                }},
           Case{"a length beyond the largest message",
                [](const DecoderChannel& ch) {
                  const char frame[5] = {kReportMessage, '\xff', '\xff', '\xff', '\x7f'};
                  ASSERT_EQ(write(ch.outgoing, frame, sizeof frame), 5);
                }},
       }) {
    const DecodeResult result =
        Receive("a small file", [&](const DecoderChannel& ch) { c.say(ch); });
    EXPECT_FALSE(result.image) << c.what;
    EXPECT_EQ(result.problem, DecodeProblem::kInconsistent) << c.what;
  }
  const DecodeResult ended = Receive("a small file", [](const DecoderChannel& ch) {
    Say(ch, kFormatMessage, FormatFound{FIF_PNG});
  });
  EXPECT_EQ(ended.problem, DecodeProblem::kEnded);
}

// Reports carry text from the file: shown framed as ever, but with every
// control character but the line break escaped and the later lines indented.
TEST(ReceiveDecodedImage, ShowsReportsWithTheirControlCharactersEscaped) {
  testing::internal::CaptureStdout();
  const DecodeResult result = Receive("x", [](const DecoderChannel& ch) {
    const std::string report =
        ReportPayload(FIF_EXR, "channel \x1b]0;owned\x07\x1b[2J\nnext line \xc2\x9b done");
    ASSERT_TRUE(SendMessage(ch, kReportMessage, report.data(), report.size()));
    Say(ch, kFailureMessage, Failure{kLoadFailed, FIF_EXR, 0, 0, 0});
  });
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "\n*** EXR Format\nchannel \\x1b]0;owned\\x07\\x1b[2J\n    next line \\xc2\\x9b done ***\n");
  EXPECT_EQ(result.failure.outcome, kLoadFailed);
}

TEST(DecodeBudget, AllowsWhatRealImagesNeed) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  EXPECT_EQ(DecodeBudget(FIF_PGM, 85, kPlenty), 256 * kMiB);
  EXPECT_EQ(DecodeBudget(FIF_PNG, 1 * kMiB, kPlenty), 4096 * kMiB);
  EXPECT_EQ(DecodeBudget(FIF_PNG, 1 * kMiB, 100 * kMiB), 100 * kMiB);
  EXPECT_GT(DecodeBudget(FIF_WEBP, 10304, kPlenty), std::uint64_t{16383} * 16383 * 3);
  EXPECT_GT(DecodeBudget(FIF_J2K, 1389, kPlenty), std::uint64_t{20000} * 20000 * 3);
  EXPECT_EQ(LargestDecodeBudget(85, kPlenty), DecodeBudget(FIF_J2K, 85, kPlenty));
  EXPECT_EQ(DeclaredBitmapBytes(100000, 100000, 8), 10000000000u);
  EXPECT_EQ(DeclaredBitmapBytes(UINT32_MAX, UINT32_MAX, 128), UINT64_MAX);
}

// What real writers make of a flat picture, the most compressible there is
// (docs/decode-limits.md), passes; the small files that declare far
// more do not.
TEST(DecodeBudget, SetsTheBombRuleByFormatAndCoding) {
  auto declared = [](std::uint32_t width, std::uint32_t height, std::uint32_t bpp, bool stored,
                     bool arithmetic) {
    DeclaredSize size = SizeOf(width, height, bpp, bpp);
    size.stored = stored;
    size.arithmetic = arithmetic;
    return size;
  };
  // A colour TIFF in that compression.
  auto tiff = [](std::uint32_t width, std::uint32_t height, std::uint32_t compression) {
    DeclaredSize size = SizeOf(width, height, 24, 24);
    size.tiffCompression = compression;
    return size;
  };
  struct Case {
    const char* what;
    FREE_IMAGE_FORMAT fif;
    DeclaredSize size;
    std::uint64_t fileBytes;
    bool allowed;
  };
  for (const Case& c : {
           Case{"openjpeg's flat 10000 x 10000 colour J2K", FIF_J2K,
                declared(10000, 10000, 24, false, false), 159, true},
           Case{"a flat 30000 x 30000 colour J2K of 988 bytes", FIF_J2K,
                declared(30000, 30000, 24, false, false), 988, false},
           Case{"cjpeg's flat arithmetic 9000 x 9000 colour JPEG", FIF_JPEG,
                declared(9000, 9000, 24, false, true), 336, true},
           Case{"cjpeg's flat arithmetic 10000 x 10000 colour JPEG", FIF_JPEG,
                declared(10000, 10000, 24, false, true), 336, false},
           Case{"an arithmetic 24000 x 24000 colour JPEG of 122,000 bytes", FIF_JPEG,
                declared(24000, 24000, 24, false, true), 122000, false},
           Case{"an arithmetic 10000 x 10000 colour JPEG at 8000 bytes a file byte", FIF_JPEG,
                declared(10000, 10000, 24, false, true), 37500, true},
           Case{"a colour JPEG at the ratio of ImageMagick's flat one (763)", FIF_JPEG,
                declared(10000, 10000, 24, false, false), 62901 * 300 / 48, true},
           Case{"an 18-byte PGM of 1 x 67108864", FIF_PGM, declared(1, 67108864, 8, true, false),
                18, false},
           Case{"a PGM of 20000 x 20000, whole", FIF_PGM, declared(20000, 20000, 8, true, false),
                400000019, true},
           Case{"a BMP of 1 x 10000000 rows, whole", FIF_BMP, declared(1, 10000000, 8, true, false),
                40000054, true},
           Case{"libvips' flat 16000 x 16000 colour TIFF of lossless WebP", FIF_TIFF,
                tiff(16000, 16000, 50001), 17472, true},
           Case{"a 16000 x 16000 colour TIFF of 17,472 bytes in deflate", FIF_TIFF,
                tiff(16000, 16000, 8), 17472, false},
           Case{"libvips' flat 10000 x 10000 colour TIFF in deflate", FIF_TIFF,
                tiff(10000, 10000, 8), 317762, true},
           Case{"ImageMagick's flat 4000 x 4000 grey TIFF in zstd", FIF_TIFF,
                tiff(4000, 4000, 50000), 1074, true},
           Case{"a 16000 x 16000 colour TIFF of 17,472 bytes in LZW", FIF_TIFF,
                tiff(16000, 16000, 5), 17472, false},
           Case{"libvips' flat 16000 x 16000 colour TIFF in LZW", FIF_TIFF, tiff(16000, 16000, 5),
                654610, true},
           Case{"a 16000 x 16000 colour TIFF of 17,472 bytes in JPEG", FIF_TIFF,
                tiff(16000, 16000, 7), 17472, false},
           Case{"a 16000 x 16000 colour TIFF of 17,472 bytes, uncompressed", FIF_TIFF,
                tiff(16000, 16000, 1), 17472, false},
       }) {
    const std::uint64_t bitmap = DeclaredBitmapBytes(c.size.width, c.size.height, c.size.mostBpp);
    EXPECT_EQ(bitmap <= DecodeBudget(c.fif, c.size, c.fileBytes, kPlenty), c.allowed) << c.what;
  }
}

TEST(DecoderMessages, TakesOnlyFormatCodesTheLibraryHas) {
  EXPECT_EQ(FormatFromWire(FIF_PNG), FIF_PNG);
  EXPECT_EQ(FormatFromWire(-1), FIF_UNKNOWN);
  EXPECT_EQ(FormatFromWire(-7), FIF_UNKNOWN);
  EXPECT_EQ(FormatFromWire(12345), FIF_UNKNOWN);
  EXPECT_EQ(FormatFromWire(FreeImage_GetFIFCount()), FIF_UNKNOWN);
}

TEST(DecodeBudget, GivesEachFormatTimeByWhatItDeclares) {
  // 8000 x 8000 at 24 bits: a real JPEG of it takes 7 CPU seconds at worst.
  const std::uint64_t photo = DecodeWorkBytes(8000, 8000, 24);
  EXPECT_EQ(DecodeCpuSeconds(FIF_JPEG, photo), 50u);
  EXPECT_EQ(DecodeCpuSeconds(FIF_PNG, photo), 18u);
  EXPECT_GT(DecodeCpuSeconds(FIF_J2K, photo), DecodeCpuSeconds(FIF_TIFF, photo));
  EXPECT_EQ(MostDecodeCpuSeconds(photo), DecodeCpuSeconds(FIF_XPM, photo));
  // A 1-bit picture is a pixel's work a pixel, as an 8-bit one.
  EXPECT_EQ(DecodeWorkBytes(8000, 8000, 1), DecodeWorkBytes(8000, 8000, 8));
  EXPECT_EQ(DecodeCpuSeconds(FIF_PNG, 0), 2u);
  // An arithmetic-coded one decodes about five times slower: 38 s here.
  EXPECT_EQ(DecodeCpuSeconds(FIF_JPEG, photo, Coding::kArithmeticJpeg), 155u);
  const std::string arithmetic("\xff\xd8\xff\xca\x00\x02", 6);
  const auto* data = reinterpret_cast<const std::uint8_t*>(arithmetic.data());
  EXPECT_EQ(CodingOf(FIF_JPEG, data, arithmetic.size()), Coding::kArithmeticJpeg);
  EXPECT_EQ(CodingOf(FIF_UNKNOWN, data, arithmetic.size()), Coding::kUsual);
}

TEST(DecodeBudget, BelievesALargerBudgetOrLongerTimeOnlyWithItsSignature) {
  const std::string jp2("\0\0\0\x0cjP  \r\n\x87\n rest", 17);
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct Case {
    FREE_IMAGE_FORMAT claimed;
    std::string bytes;
    FREE_IMAGE_FORMAT allowed;
  };
  for (const Case& c : {
           Case{FIF_JP2, jp2, FIF_JP2},
           Case{FIF_JP2, "not a jp2 file", FIF_UNKNOWN},
           Case{FIF_J2K, "\xff\x4f\xff\x51 codestream", FIF_J2K},
           Case{FIF_J2K, jp2, FIF_UNKNOWN},
           Case{FIF_WEBP, webp, FIF_WEBP},
           Case{FIF_WEBP, std::string("RIFF\x10\0\0\0WAVE", 12), FIF_UNKNOWN},
           Case{FIF_JXR, "II\xbc\x01 rest", FIF_JXR},
           Case{FIF_JXR, "MM\0*", FIF_UNKNOWN},
           Case{FIF_TIFF, std::string("II*\0 rest", 9), FIF_TIFF},
           Case{FIF_TIFF, std::string("MM\0* rest", 9), FIF_TIFF},
           Case{FIF_XPM, "/* XPM */ static", FIF_XPM},
           Case{FIF_XPM, "not an xpm", FIF_UNKNOWN},
           Case{FIF_JPEG, "\xff\xd8\xff\xe0", FIF_JPEG},
           Case{FIF_GIF, "PNG?", FIF_UNKNOWN},
           Case{FIF_PPMRAW, "P6\n", FIF_PPMRAW},
           Case{FIF_PNG, "anything", FIF_PNG},
           Case{FIF_TARGA, "anything", FIF_TARGA},
       }) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(FormatTheBytesAllow(c.claimed, data, c.bytes.size()), c.allowed) << c.bytes;
  }
}

}  // namespace

namespace {

// The rows of a picture taken as they are decoded, also where the thread
// that goes on talking to the decoder cannot be started (the picture is
// then taken once the decoder is done): every row the library's, and a
// file the library finds damaged after its rows were told gives the line
// and the outcome it gives when read whole, once the reading ends.
TEST(LoadAnyImage, GivesTheLibrarysRowsAndLinesWhileTheyAreDecoded) {
  ScratchDirectory dir;
  Bitmap picture = MakeRandomBitmap(24, 301, 207, 5);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), (dir / "in.png").c_str(), 0));
  ASSERT_TRUE(FreeImage_Save(FIF_JPEG, picture.get(), (dir / "in.jpg").c_str(), 0));
  // Cut within its compressed rows: the library reports and gives nothing.
  const std::string whole = ReadFile(dir / "in.png");
  WriteFile(dir / "cut.png", whole.substr(0, whole.size() * 3 / 4));
  for (const bool threadRefused : {false, true}) {
    for (const char* name : {"in.png", "in.jpg", "cut.png"}) {
      SCOPED_TRACE(std::string(name) + (threadRefused ? ", no thread" : ""));
      const std::string path = dir / name;
      testing::internal::CaptureStdout();
      const DecodedImage wholeImage = LoadAnyImage(path.c_str(), 0, RowsArrival::kWhole);
      const std::string wholeOut = testing::internal::GetCapturedStdout();
      FIBITMAP* library = FreeImage_Load(FreeImage_GetFileType(path.c_str()), path.c_str(), 0);
      if (threadRefused) {
        FailThreadStartsAfterForTesting(0);
      }
      testing::internal::CaptureStdout();
      DecodedImage image = LoadAnyImage(path.c_str(), 0, RowsArrival::kAsDecoded);
      FailThreadStartsAfterForTesting(-1);
      if (!library) {
        // The picture is the tool's before the library fails, unless the
        // decoder had already failed and gone when the tool looked at its
        // rows: either way the same line.
        if (image) {
          EXPECT_FALSE(image.rows().EndReading());
          image.rows().ReportLoss();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), wholeOut);
        EXPECT_FALSE(wholeImage);
        EXPECT_NE(wholeOut, "");
        continue;
      }
      if (!image) {
        ADD_FAILURE() << "no image: " << testing::internal::GetCapturedStdout();
        FreeImage_Unload(library);
        continue;
      }
      const unsigned height = FreeImage_GetHeight(library);
      const unsigned pitch = FreeImage_GetPitch(library);
      std::vector<std::uint32_t> rows(height);
      for (unsigned row = 0; row < height; ++row) {
        rows[row] = row;
      }
      std::vector<std::uint8_t> copied(std::size_t{pitch} * height);
      EXPECT_TRUE(image.rows().Copy(rows.data(), rows.size(), copied.data()));
      EXPECT_TRUE(image.rows().EndReading());
      EXPECT_EQ(testing::internal::GetCapturedStdout(), wholeOut);
      EXPECT_TRUE(std::memcmp(copied.data(), FreeImage_GetBits(library), copied.size()) == 0)
          << "not the library's rows";
      FreeImage_Unload(library);
    }
  }
}

// Every decoder is reaped once its image is released, or at once when it
// gives none: a process that loads many images leaves no zombies behind.
TEST(LoadAnyImage, LeavesNoDecoderBehind) {
  ScratchDirectory dir;
  Bitmap picture = MakeRandomBitmap(24, 40, 30, 4);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), (dir / "in.png").c_str(), 0));
  WriteFile(dir / "bad.png", "not a picture");
  testing::internal::CaptureStdout();
  for (int load = 0; load < 20; ++load) {
    const DecodedImage image = LoadAnyImage((dir / (load % 2 ? "in.png" : "bad.png")).c_str(), 0);
    EXPECT_EQ(static_cast<bool>(image), load % 2 == 1);
  }
  testing::internal::GetCapturedStdout();
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

namespace {

// The size of each kind of image as the decoder reads it: from the header
// where the library reads one alone (PNG, JPEG, TIFF), else from the decoded
// image (PNM); a kind the tool would refuse (32-bit) still has one; a file
// that is no image has none, with the tool's own line; and no decoder stays.
TEST(ReadImageSize, GivesTheSizeTheDecoderReads) {
  ScratchDirectory dir;
  struct Case {
    FREE_IMAGE_FORMAT fif;
    const char* name;
    unsigned bpp, width, height;
  };
  for (const Case& c : {Case{FIF_PNG, "in.png", 24, 37, 21}, Case{FIF_JPEG, "in.jpg", 24, 1000, 3},
                        Case{FIF_TIFF, "in.tif", 8, 5, 700}, Case{FIF_PGMRAW, "in.pgm", 8, 13, 997},
                        Case{FIF_PNG, "rgba.png", 32, 9, 8}}) {
    Bitmap picture = MakeRandomBitmap(c.bpp, c.width, c.height, 5);
    ASSERT_TRUE(FreeImage_Save(c.fif, picture.get(), (dir / c.name).c_str(), 0)) << c.name;
    const std::optional<ImageSize> size = ReadImageSize((dir / c.name).c_str());
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
    EXPECT_EQ(size->bpp, c.bpp) << c.name;
  }
  WriteFile(dir / "bad.png", "not a picture");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadImageSize((dir / "bad.png").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "File \"" + (dir / "bad.png") + "\" not found.\n");
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

namespace {

// Bitmaps of every kind a caller that converts them asks for, random rows.
std::vector<Bitmap> EveryOfferableKind() {
  std::vector<Bitmap> kinds;
  const struct {
    FREE_IMAGE_TYPE type;
    unsigned bpp;
  } made[] = {{FIT_BITMAP, 1},  {FIT_BITMAP, 4},  {FIT_BITMAP, 8}, {FIT_BITMAP, 24},
              {FIT_BITMAP, 32}, {FIT_UINT16, 16}, {FIT_RGB16, 48}, {FIT_RGBA16, 64}};
  std::uint32_t seed = 11;
  for (const auto& kind : made) {
    Bitmap bitmap(FreeImage_AllocateT(kind.type, 29, 5, static_cast<int>(kind.bpp)));
    const Bitmap noise = MakeRandomBitmap(8, FreeImage_GetPitch(bitmap.get()), 5, seed++);
    std::memcpy(FreeImage_GetBits(bitmap.get()), FreeImage_GetBits(noise.get()),
                std::size_t{FreeImage_GetPitch(bitmap.get())} * 5);
    if (kind.bpp <= 8) {
      RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
      for (unsigned i = 0; i < (1u << kind.bpp); ++i) {
        palette[i] = RGBQUAD{static_cast<BYTE>(i * 7), static_cast<BYTE>(i), 3, 0};
      }
      BYTE alpha[] = {0, 128, 255};
      FreeImage_SetTransparencyTable(bitmap.get(), alpha, kind.bpp == 1 ? 2 : 3);
    }
    kinds.push_back(std::move(bitmap));
  }
  return kinds;
}

bool SameBitmaps(FIBITMAP* a, FIBITMAP* b) {
  const std::size_t bytes = std::size_t{FreeImage_GetPitch(a)} * FreeImage_GetHeight(a);
  const unsigned colours = FreeImage_GetColorsUsed(a);
  return FreeImage_GetImageType(a) == FreeImage_GetImageType(b) &&
         FreeImage_GetBPP(a) == FreeImage_GetBPP(b) &&
         FreeImage_GetWidth(a) == FreeImage_GetWidth(b) &&
         FreeImage_GetHeight(a) == FreeImage_GetHeight(b) &&
         FreeImage_GetPitch(a) == FreeImage_GetPitch(b) &&
         std::memcmp(FreeImage_GetBits(a), FreeImage_GetBits(b), bytes) == 0 &&
         FreeImage_GetColorsUsed(b) == colours &&
         (colours == 0 ||
          std::memcmp(FreeImage_GetPalette(a), FreeImage_GetPalette(b), colours * 4) == 0) &&
         FreeImage_GetTransparencyCount(a) == FreeImage_GetTransparencyCount(b) &&
         std::memcmp(FreeImage_GetTransparencyTable(a), FreeImage_GetTransparencyTable(b),
                     FreeImage_GetTransparencyCount(a)) == 0;
}

}  // namespace

// Asked for any kind, the tool takes each with its palette, transparency and
// orientation, and copies it whole out of the decoder, or out of the rows
// the decoder sends where the system refuses the reads; unasked, it refuses
// all but the 8-bit and 24-bit ones as before.
TEST(ReceiveDecodedImage, TakesEveryOfferableKindOnlyWhenAskedFor) {
  for (const Bitmap& source : EveryOfferableKind()) {
    const unsigned bpp = FreeImage_GetBPP(source.get());
    ASSERT_TRUE(OfferableKind(source.get())) << bpp;
    Offer offer = OfferOf(FIF_PNG, source.get());
    offer.orientation = 6;
    const std::string file = FileOf(source.get(), FIF_PNG) + "x";
    for (const bool readable : {true, false}) {
      Offer sent = offer;
      if (!readable) {
        sent.rowsAddress = 8;  // nothing is mapped there
      }
      const std::uint64_t bytes = std::uint64_t{offer.pitch} * offer.height;
      const DecodeResult result = Receive(
          file,
          [&](const DecoderChannel& channel) {
            SayUpToOffer(channel, sent);
            ChannelMessage answer;
            if (ReceiveMessage(channel, Deadline::max(), &answer) == Receipt::kMessage &&
                answer.kind == kCopyRowsInstruction) {
              SendMessage(channel, kRowsMessage, FreeImage_GetBits(source.get()), bytes);
            }
          },
          kPlenty, true);
      ASSERT_TRUE(result.image) << bpp;
      EXPECT_EQ(result.image.orientation(), 6u);
      EXPECT_EQ(result.rowsInDecoder, readable);
      const Bitmap copy(CopyDecodedImage(result.image));
      ASSERT_TRUE(copy) << bpp;
      EXPECT_TRUE(SameBitmaps(source.get(), copy.get())) << bpp << (readable ? "" : " sent");
    }
    const DecodeResult unasked = Receive(file, Offering(offer));
    EXPECT_EQ(static_cast<bool>(unasked.image), bpp == 8 || bpp == 24) << bpp;
    if (unasked.image) {
      EXPECT_EQ(unasked.image.orientation(), 0u);
    }
  }
}

// A kind the decoder names wrongly for its bits, and an orientation past 8,
// are not believed.
TEST(ReceiveDecodedImage, BelievesOnlyKindsAndOrientationsThatCanBe) {
  Bitmap grey16(FreeImage_AllocateT(FIT_UINT16, 8, 2, 16));
  Offer offer = OfferOf(FIF_PNG, grey16.get());
  offer.imageType = FIT_RGB16;
  const std::string file = FileOf(grey16.get(), FIF_PNG);
  EXPECT_EQ(Receive(file, Offering(offer), kPlenty, true).problem, DecodeProblem::kInconsistent);
  Bitmap colour = MakeRandomBitmap(24, 8, 2, 3);
  offer = OfferOf(FIF_PNG, colour.get());
  offer.orientation = 9;
  const DecodeResult result = Receive(file, Offering(offer), kPlenty, true);
  ASSERT_TRUE(result.image);
  EXPECT_EQ(result.image.orientation(), 0u);
}

// A decoder whose memory is gone while the picture is copied out gives no
// bitmap and the run's one line.
TEST(ReceiveDecodedImage, CopiesNothingOfADecoderWhoseRowsAreGone) {
  Bitmap source = MakeRandomBitmap(24, 64, 40, 9);
  void* mapped =
      mmap(nullptr, 64 * 3 * 40, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, FreeImage_GetBits(source.get()), 64 * 3 * 40);
  Offer offer = OfferOf(FIF_PNG, source.get());
  offer.rowsAddress = reinterpret_cast<std::uintptr_t>(mapped);
  DecodeResult result = Receive(FileOf(source.get(), FIF_PNG), Offering(offer), kPlenty, true);
  ASSERT_TRUE(result.image);
  ASSERT_TRUE(result.rowsInDecoder);
  int reports = 0;
  result.image.rows().SetLossReport([&reports] { ++reports; });
  munmap(mapped, 64 * 3 * 40);
  EXPECT_FALSE(Bitmap(CopyDecodedImage(result.image)));
  EXPECT_EQ(reports, 1);
}
