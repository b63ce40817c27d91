#include "LoadAnyImage.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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

namespace {

// No format the library knows has a longer extension.
constexpr std::size_t kLongestExtension = 16;

void PrintNotFound(const char* path) { std::printf("%s%s%s\n", "File \"", path, "\" not found."); }

// ".ext" for the text after the path's last dot, for the library to match
// against the extensions it knows; a path without a dot is matched whole.
std::string ExtensionName(const char* path) {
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
  const FREE_IMAGE_FORMAT allowed = FormatTheBytesAllow(fif, input.data, input.size);
  return DecodeBudget(allowed, ReadDeclaredSize(allowed, input.data, input.size), input.size,
                      memoryLeft);
}

void PrintOutOfMemory(const char* path, std::uint64_t memoryLeft) {
  std::printf("File \"%s\" could not be decoded: the image library ran out of memory (%llu bytes "
              "were left).\n",
              path, static_cast<unsigned long long>(memoryLeft));
}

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

// What LoadAnyImage does, and with sizeOnly, a decoder that stops once the
// header has told the size, which is then no failure. With anyKind the
// decoder offers every OfferableKind; an unsupported kind is then no
// failure that prints either, when unsupportedQuiet.
DecodeResult DecodeFile(const char* path, int flags, bool sizeOnly, bool anyKind = false,
                        bool unsupportedQuiet = false) {
  const std::uint64_t memoryBeforeInput = AvailableMemoryBytes();
  InputBytes input;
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
    ReleaseInputBytes(&input);
    return {};
  }
  // The tool holds its copy of the input while the decoder decodes it.
  const std::uint64_t memoryLeft = MemoryLeftBeside(input, memoryBeforeInput);
  const std::string extension = ExtensionName(path);
  const std::uint64_t largestImage = LargestDecodeBudget(input.size, memoryLeft);
  const DecodeRequest request{
      input.data, input.size, extension.empty() ? nullptr : extension.c_str(), flags, memoryLeft,
      sizeOnly,   anyKind};
  // A decoder the kernel ends for want of memory is killed as any other.
  const std::uint64_t killsBefore = OwnCgroupOutOfMemoryKills();
  const unsigned detection = DetectionCpuSeconds(input.size);
  DecoderProcess decoder = StartDecoderProcess(
      DecoderLimits{largestImage, MostDecodeCpuSeconds(largestImage), detection},
      [&request](const DecoderSide& side) { DecodeImage(request, side); }, PrepareDecoders);
  DecodeResult result;
  DecoderEnd end{kNoSandbox, 0};
  if (decoder.pid > 0) {
    result = ReceiveDecodedImage(&decoder, decoder.pid, input, memoryLeft, anyKind);
    if (result.image) {
      // A decoder the kernel ended for want of memory while its rows were
      // read says so too.
      result.image.rows().SetLossReport([shownPath = std::string(path), killsBefore, memoryLeft] {
        if (OwnCgroupOutOfMemoryKills() > killsBefore) {
          PrintOutOfMemory(shownPath.c_str(), memoryLeft);
        } else {
          PrintInconsistent(shownPath.c_str());
        }
      });
      result.image.AdoptDecoder(decoder, result.rowsInDecoder);
    } else if (result.problem == DecodeProblem::kEnded) {
      // It has closed its end: let it finish, so that its own status tells why.
      end = AwaitDecoderEnd(&decoder, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    } else {
      end = EndDecoderProcess(&decoder);
    }
  } else {
    result.problem = DecodeProblem::kEnded;
  }
  const bool sizeTold = sizeOnly && result.declared.width != 0 &&
                        result.problem == DecodeProblem::kEnded && end.exitStatus == 0 &&
                        end.signal == 0;
  const bool quiet = unsupportedQuiet && result.problem == DecodeProblem::kNone &&
                     result.failure.outcome == kUnsupportedKind;
  if (!result.image && !sizeTold && !quiet) {
    const bool endedForMemory = end.signal == SIGKILL && OwnCgroupOutOfMemoryKills() > killsBefore;
    PrintFailure(path, result, input, memoryLeft, end, endedForMemory);
    result.declared = Announcement{};
  }
  ReleaseInputBytes(&input);
  return result;
}

}  // namespace

DecodedImage LoadAnyImage(const char* path, int flags) {
  return std::move(DecodeFile(path, flags, false).image);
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
