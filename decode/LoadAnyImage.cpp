#include "LoadAnyImage.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "AvailableMemory.h"
#include "BitmapLayout.h"
#include "DecodeBudget.h"
#include "DecodeImage.h"
#include "DecoderMessages.h"
#include "DecoderProcess.h"
#include "InputBytes.h"
#include "JpegMarkers.h"
#include "PrepareDecoders.h"
#include "ReceiveDecodedImage.h"
#include "StartThreads.h"
#include "StreamedRows.h"

namespace {

// No format the library knows has a longer extension.
constexpr std::size_t kLongestExtension = 16;

void PrintNotFound(const char* path) { std::printf("%s%s%s\n", "File \"", path, "\" not found."); }

// ".ext" for the text after the path's last dot, for the library to match
// against the extensions it knows; a path without a dot is matched whole.
std::string ExtensionName(const char* path) {
  // "a.tar.png" gives ".png". A result of more than 16 characters, dot included, becomes empty,
  // which DecodeFile passes on as a null extension.
  const char* dot = std::strrchr(path, '.');
  const std::string extension = dot ? dot : path;
  return extension.size() <= kLongestExtension ? extension : std::string();
}

// The bytes a bitmap of width x height at bpp bits would take, in full,
// however large: the product of three 32-bit numbers fits 128 bits.
std::string DeclaredBytesText(const Failure& failure) {
  unsigned __int128 bytes =
      static_cast<unsigned __int128>(PitchOfRowBits(std::uint64_t{failure.width} * failure.bpp)) *
      failure.height;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(bytes % 10)));
    bytes /= 10;
  } while (bytes != 0);
  return digits;
}

// The budget the tool gave the decoder of a file the decoder took for fif.
std::uint64_t BudgetOf(FREE_IMAGE_FORMAT fif, const InputBytes& input, std::uint64_t memoryLeft) {
  // The same three steps as the conversation takes on the decoder's format message. They must stay
  // alike, or the message would name a budget other than the one applied.
  const FREE_IMAGE_FORMAT allowed = FormatTheBytesAllow(fif, input.data, input.size);
  return DecodeBudget(allowed, ReadDeclaredSize(allowed, input.data, input.size), input.size,
                      memoryLeft);
}

void PrintOutOfMemory(const char* path, std::uint64_t memoryLeft) {
  std::printf("File \"%s\" could not be decoded: the image library ran out of memory (%llu bytes "
              "were left).\n",
              path, static_cast<unsigned long long>(memoryLeft));
}

// Also the loss report of rows left in the decoder, so it can be printed long after the load
// itself has succeeded.
void PrintInconsistent(const char* path) {
  std::printf("File \"%s\" could not be decoded: the image library gave an inconsistent "
              "result.\n",
              path);
}

// The line of what the tool itself found wrong with the decoder (its time
// ran out, it ended, it said too much or what does not check out); false
// where it found nothing and the decoder's own outcome tells.
bool PrintDecoderProblem(const char* path, DecodeProblem problem, const Failure& failure,
                         std::uint64_t memoryLeft, DecoderEnd end, bool endedForMemory) {
  switch (problem) {
    case DecodeProblem::kTimedOut:
      std::printf("File \"%s\" could not be decoded: the image library took too long.\n", path);
      return true;
    case DecodeProblem::kInconsistent:
      PrintInconsistent(path);
      return true;
    case DecodeProblem::kNoMemory:
      std::printf("File \"%s\" holds %u x %u pixels at %u bits: there is not enough memory for "
                  "them.\n",
                  path, failure.width, failure.height, failure.bpp);
      return true;
    case DecodeProblem::kEnded:
      if (endedForMemory) {
        PrintOutOfMemory(path, memoryLeft);
        return true;
      }
      std::printf("File \"%s\" could not be decoded: %s.\n", path,
                  end.signal != 0 || end.exitStatus != 0
                      ? DescribeDecoderEnd(end).c_str()
                      : "the image library gave an inconsistent result");
      return true;
    case DecodeProblem::kReportedTooMuch:
      std::printf("File \"%s\" could not be decoded: the image library reported more than %zu "
                  "bytes.\n",
                  path, kMostReportBytes);
      return true;
    case DecodeProblem::kNone:
      break;
  }
  return false;
}

// A header that declares more than the file or the memory left may decode
// to.
void PrintDeclaresTooMuch(const char* path, const Failure& failure, unsigned long long file,
                          std::uint64_t memoryLeft) {
  if (DeclaredBitmapBytes(failure.width, failure.height, failure.bpp) > memoryLeft) {
    std::printf("File \"%s\" declares %u x %u pixels at %u bits, %s bytes in a file of %llu "
                "bytes: more than the %llu bytes of memory left.\n",
                path, failure.width, failure.height, failure.bpp,
                DeclaredBytesText(failure).c_str(), file,
                static_cast<unsigned long long>(memoryLeft));
  } else {
    std::printf("File \"%s\" declares %u x %u pixels at %u bits, %s bytes in a file of %llu "
                "bytes: no real image is compressed that far.\n",
                path, failure.width, failure.height, failure.bpp,
                DeclaredBytesText(failure).c_str(), file);
  }
}

// The line of the outcome the decoder sent.
void PrintDecoderOutcome(const char* path, const DecodeResult& result, const InputBytes& input,
                         std::uint64_t memoryLeft) {
  const Failure& failure = result.failure;
  const auto file = static_cast<unsigned long long>(input.size);
  switch (failure.outcome) {
    case kUnknownFormat:
      std::printf("File \"%s\" is not in an image format that can be read.\n", path);
      return;
    case kUnsupportedKind:
      std::printf("%s\n", "Unsupported color mode.");
      return;
    case kOutOfMemory:
      std::printf("File \"%s\" could not be decoded within the %llu bytes of memory that a file "
                  "of %llu bytes may take.\n",
                  path, static_cast<unsigned long long>(BudgetOf(result.fif, input, memoryLeft)),
                  file);
      return;
    case kDeclaresTooMuch:
      PrintDeclaresTooMuch(path, failure, file, memoryLeft);
      return;
    case kTooManyScans:
      std::printf("File \"%s\" is a JPEG of more than %u scans: no real one has so many.\n", path,
                  kMostJpegScans);
      return;
    case kEmbedsTooManyScans:
      std::printf("File \"%s\" holds a JPEG of more than %u scans: no real one has so many.\n",
                  path, kMostJpegScans);
      return;
    case kNoThread:
      std::printf(
          "File \"%s\" could not be decoded: the image library could not start the thread it "
          "decodes with.\n",
          path);
      return;
    case kRowTooLong:
      std::printf("File \"%s\" holds %u x %u pixels at %u bits: a row of 4294967296 bits or "
                  "more is too long for the image library.\n",
                  path, failure.width, failure.height, failure.bpp);
      return;
    default:  // kLoadFailed
      PrintNotFound(path);
      return;
  }
}

void PrintFailure(const char* path, const DecodeResult& result, const InputBytes& input,
                  std::uint64_t memoryLeft, DecoderEnd end, bool endedForMemory) {
  // Whatever the conversation came to after, that is why it ended.
  if (end.tooManyThreads) {
    std::printf("File \"%s\" could not be decoded: %s.\n", path, DescribeDecoderEnd(end).c_str());
    return;
  }
  if (!PrintDecoderProblem(path, result.problem, result.failure, memoryLeft, end, endedForMemory)) {
    PrintDecoderOutcome(path, result, input, memoryLeft);
  }
}

}  // namespace

namespace {

// One file's decoding: its input, its decoder and how it ended. It lives on
// the heap, as the conversation with a decoder whose rows are still coming
// goes on, on a thread of its own, while the image is resized.
struct FileDecoding : RunningDecode {
  ~FileDecoding() override {
    Stop();
    EndDecoderProcess(&decoder);
    ReleaseInputBytes(&input);
  }

  void Stop() override {
    if (thread.joinable()) {
      if (decoder.pid > 0) {
        kill(decoder.pid, SIGKILL);  // its channel closes, which ends the conversation
      }
      thread.join();
    }
  }

  // Ends the decoder after a conversation that came to nothing, so that its
  // own status can tell why, keeping the channel open for the rows' readers.
  void EndAfter(const DecodeResult& result) {
    DecoderProcess ending = decoder;
    ending.channel = DecoderChannel{};
    end = result.problem == DecodeProblem::kEnded
              // It has closed its end: let it finish, so that its own status tells why.
              ? AwaitDecoderEnd(&ending, std::chrono::steady_clock::now() + std::chrono::seconds(1))
              : EndDecoderProcess(&ending);
    ending.channel = decoder.channel;
    decoder = ending;
    endedForMemory = end.signal == SIGKILL && OwnCgroupOutOfMemoryKills() > killsBefore;
  }

  void PrintEnd(const DecodeResult& result) const {
    PrintFailure(path.c_str(), result, input, memoryLeft, end, endedForMemory);
  }

  std::string path;
  InputBytes input;
  std::uint64_t memoryLeft = 0;
  std::uint64_t killsBefore = 0;
  DecoderProcess decoder;
  DecoderEnd end{kNoSandbox, 0};
  bool endedForMemory = false;
  DecodeResult ending;  // how a decoding that went on beside the resize ended
  std::thread thread;
};

// The line for rows that were lost once the image was the tool's: the
// decoder's own end where the decoding went on and failed, else a decoder
// the kernel ended for want of memory, else one that gave what cannot be.
void SetLossReport(DecodedImage* image, const FileDecoding* decoding) {
  image->rows().SetLossReport([decoding] {
    const DecodeResult& ending = decoding->ending;
    if (ending.problem != DecodeProblem::kNone ||
        (ending.failure.outcome != kDecoded && ending.failure.outcome != kNoOutcome)) {
      decoding->PrintEnd(ending);
    } else if (OwnCgroupOutOfMemoryKills() > decoding->killsBefore) {
      PrintOutOfMemory(decoding->path.c_str(), decoding->memoryLeft);
    } else {
      PrintInconsistent(decoding->path.c_str());
    }
  });
}

// Goes on with a decoding whose rows are still coming, on a thread of its
// own, or where none can be started, here, to its end.
void GoOnBeside(DecodeResult* result, std::unique_ptr<FileDecoding> decoding) {
  auto* streamed = static_cast<StreamedRows*>(&result->image.rows());
  FileDecoding* running = decoding.get();
  const auto finish = [running, streamed, rest = std::move(result->finish)] {
    running->ending = rest();
    if (running->ending.problem != DecodeProblem::kNone ||
        running->ending.failure.outcome != kDecoded) {
      running->EndAfter(running->ending);
      streamed->End(false);
    } else {
      streamed->End(true);
    }
  };
  std::vector<std::thread> started;
  // The thread owns its copy of finish, which outlives this call.
  if (StartThreads(
          1, [finish](unsigned) { finish(); }, started) == 1) {
    running->thread = std::move(started.front());
  } else {
    finish();
  }
  SetLossReport(&result->image, running);
  result->image.AdoptRunningDecode(std::move(decoding));
}

// What LoadAnyImage does, and with sizeOnly, a decoder that stops once the
// header has told the size, which is then no failure. With anyKind the
// decoder offers every OfferableKind; an unsupported kind is then no
// failure that prints either, when unsupportedQuiet. With rowsAsDecoded,
// the image may come while its rows are still decoded (StreamedRows).
DecodeResult DecodeFile(const char* path, int flags, bool sizeOnly, bool anyKind = false,
                        bool unsupportedQuiet = false, bool rowsAsDecoded = false) {
  auto decoding = std::make_unique<FileDecoding>();
  decoding->path = path;
  InputBytes& input = decoding->input;
  const std::uint64_t memoryBeforeInput = AvailableMemoryBytes();
  const InputRead read = ReadInputBytes(path, memoryBeforeInput, &input);
  if (read != InputRead::kRead) {
    if (read == InputRead::kStreamTooLong) {
      std::printf("File \"%s\" is a stream of more than %llu bytes, the most that is read from a "
                  "pipe or device.\n",
                  path, static_cast<unsigned long long>(MostStreamBytes(memoryBeforeInput)));
    } else if (read == InputRead::kFileTooLarge) {
      std::printf("File \"%s\" is %llu bytes long: more than the %llu bytes of memory left.\n",
                  path, static_cast<unsigned long long>(input.size),
                  static_cast<unsigned long long>(memoryBeforeInput));
    } else {
      PrintNotFound(path);
    }
    return {};
  }
  // The tool holds its copy of the input while the decoder decodes it.
  const std::uint64_t memoryLeft = MemoryLeftBeside(input, memoryBeforeInput);
  decoding->memoryLeft = memoryLeft;
  const std::string extension = ExtensionName(path);
  // The decoder may take more where only a window of the bitmap's rows is
  // resident at once.
  const bool streams = rowsAsDecoded && !anyKind && !sizeOnly;
  const std::uint64_t bitmapMemory =
      std::max(MemoryForBitmap(FIF_JPEG, ReadDeclaredSize(FIF_JPEG, input.data, input.size),
                               input.data, input.size, memoryLeft, streams),
               MemoryForBitmap(FIF_PNG, ReadDeclaredSize(FIF_PNG, input.data, input.size),
                               input.data, input.size, memoryLeft, streams));
  const std::uint64_t largestImage = LargestDecodeBudget(input.size, bitmapMemory);
  DecodeRequest request{input.data, input.size, extension.empty() ? nullptr : extension.c_str(),
                        flags,      memoryLeft, sizeOnly,
                        anyKind};
  request.rowsAsDecoded = streams;
  // A decoder the kernel ends for want of memory is killed as any other.
  decoding->killsBefore = OwnCgroupOutOfMemoryKills();
  const unsigned detection = DetectionCpuSeconds(input.size);
  DecoderProcess& decoder = decoding->decoder;
  decoder = StartDecoderProcess(
      DecoderLimits{largestImage, MostDecodeCpuSeconds(largestImage), detection},
      [&request](const DecoderSide& side) { DecodeImage(request, side); }, PrepareDecoders);
  DecodeResult result;
  if (decoder.pid > 0) {
    result = ReceiveDecodedImage(&decoder, decoder.pid, input, memoryLeft, anyKind, streams);
    if (result.image && result.finish) {
      GoOnBeside(&result, std::move(decoding));
      return result;
    }
    if (result.image) {
      // The tool holds the rows, or reads them from the decoder, which
      // alone must live on; the input is done with.
      if (!result.rowsInDecoder) {
        EndDecoderProcess(&decoder);
      }
      ReleaseInputBytes(&input);
      SetLossReport(&result.image, decoding.get());
      result.image.AdoptRunningDecode(std::move(decoding));
      return result;
    }
    decoding->EndAfter(result);
  } else {
    result.problem = DecodeProblem::kEnded;
  }
  const DecoderEnd& end = decoding->end;
  const bool sizeTold = sizeOnly && result.declared.width != 0 &&
                        result.problem == DecodeProblem::kEnded && end.exitStatus == 0 &&
                        end.signal == 0;
  const bool quiet = unsupportedQuiet && result.problem == DecodeProblem::kNone &&
                     result.failure.outcome == kUnsupportedKind;
  if (!sizeTold && !quiet) {
    decoding->PrintEnd(result);
    result.declared = Announcement{};
  }
  return result;
}

}  // namespace

DecodedImage LoadAnyImage(const char* path, int flags, RowsArrival arrival) {
  return std::move(
      DecodeFile(path, flags, false, false, false, arrival == RowsArrival::kAsDecoded).image);
}

DecodedImage LoadImageOfAnyKind(const char* path) {
  return std::move(DecodeFile(path, 0, false, true).image);
}

std::optional<PictureKind> ReadPictureKind(const char* path) {
  const DecodeResult result = DecodeFile(path, 0, false, true, true);
  if (!result.image) {
    if (result.problem == DecodeProblem::kNone && result.failure.outcome == kUnsupportedKind) {
      return PictureKind::kOther;
    }
    return std::nullopt;
  }
  const PictureDescription& image = result.image.description();
  switch (image.type) {
    case FIT_UINT16:
      return PictureKind::kGrey;
    case FIT_RGB16:
    case FIT_RGBA16:
      return PictureKind::kColour;
    default:
      break;
  }
  if (image.bpp > 8) {
    return PictureKind::kColour;
  }
  const FREE_IMAGE_COLOR_TYPE type = image.colourType;
  return type == FIC_MINISBLACK || type == FIC_MINISWHITE ? PictureKind::kGrey
                                                          : PictureKind::kPalette;
}

std::optional<ImageSize> ReadImageSize(const char* path) {
  const DecodeResult result = DecodeFile(path, 0, true);
  if (result.image) {
    const SourceGeometry& image = result.image.geometry();
    return ImageSize{image.width, image.height, image.bpp};
  }
  if (result.declared.width != 0) {
    return ImageSize{result.declared.width, result.declared.height, result.declared.bpp};
  }
  return std::nullopt;
}
