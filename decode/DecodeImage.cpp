#include "DecodeImage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <FreeImage.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "BitmapLayout.h"
#include "DecodeBudget.h"
#include "DeclaredSize.h"
#include "DecoderMessages.h"
#include "GiveBackPages.h"
#include "JpegMarkers.h"
#include "JpegRowDecoder.h"
#include "PagesAhead.h"
#include "JpegStreams.h"
#include "PngRowReports.h"
#include "ReportLibraryMessage.h"
#include "RowsAsDecoded.h"

namespace {

// How far ahead of a JPEG's rows decoded their pages are made ready.
constexpr std::uint64_t kPagesReadyAhead = 8u << 20;

// The library reads the file through these procedures, from memory.
struct MemoryInput {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t position;
};

// As fread: a last partial item is read too, but not counted.
unsigned DLL_CALLCONV ReadFromMemory(void* buffer, unsigned size, unsigned count,
                                     fi_handle handle) {
  auto* input = static_cast<MemoryInput*>(handle);
  if (size == 0 || input->position >= input->size) {
    return 0;
  }
  const std::uint64_t bytes = std::min(std::uint64_t{size} * count, input->size - input->position);
  std::memcpy(buffer, input->data + input->position, bytes);
  input->position += bytes;
  return static_cast<unsigned>(bytes / size);
}

unsigned DLL_CALLCONV WriteNothing(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV SeekInMemory(fi_handle handle, long offset, int origin) {
  auto* input = static_cast<MemoryInput*>(handle);
  long base = 0;
  if (origin == SEEK_CUR) {
    base = static_cast<long>(input->position);
  } else if (origin == SEEK_END) {
    base = static_cast<long>(input->size);
  } else if (origin != SEEK_SET) {
    return -1;
  }
  if ((offset < 0 && base < -offset) || (offset > 0 && base > LONG_MAX - offset)) {
    return -1;
  }
  // Like a file, the position may lie past the end; reads there give nothing.
  input->position = static_cast<std::uint64_t>(base + offset);
  return 0;
}

long DLL_CALLCONV TellInMemory(fi_handle handle) {
  return static_cast<long>(static_cast<MemoryInput*>(handle)->position);
}

FreeImageIO memoryIO{ReadFromMemory, WriteNothing, SeekInMemory, TellInMemory};

FIBITMAP* Load(FREE_IMAGE_FORMAT fif, MemoryInput* input, int flags) {
  input->position = 0;
  return FreeImage_LoadFromHandle(fif, &memoryIO, input, flags);
}

// The library's report hook has no context: the channel its reports go to.
DecoderChannel reportChannel;

void SendReport(FREE_IMAGE_FORMAT fif, const char* message) {
  const std::string payload = ReportPayload(fif, message);
  SendMessage(reportChannel, kReportMessage, payload.data(), payload.size());
}

template <typename Payload>
void Send(const DecoderSide& side, DecoderMessageKind kind, const Payload& payload) {
  SendMessage(side.channel, kind, &payload, sizeof payload);
}

Failure FailureOf(DecodeOutcome outcome, FREE_IMAGE_FORMAT fif, const Announcement& declared) {
  return Failure{outcome, fif, declared.width, declared.height, declared.bpp};
}

// The declared size, where the format can read its header alone: kNoOutcome
// when the declared image may be decoded or the header cannot be read alone
// (the full decode then says what is wrong). Unless this is the last look at
// the file, the full decode reports whatever is wrong with it; reporting it
// here too would say it twice.
DecodeOutcome ReadHeaderAlone(FREE_IMAGE_FORMAT fif, MemoryInput* input, int flags, bool lastLook,
                              Announcement* declared) {
  if (!lastLook) {
    SilenceLibraryDiagnostics();
  }
  FIBITMAP* header = Load(fif, input, flags | FIF_LOAD_NOPIXELS);
  ResumeLibraryDiagnostics();
  if (!header) {
    return lastLook ? kLoadFailed : kNoOutcome;
  }
  *declared = Announcement{fif, FreeImage_GetWidth(header), FreeImage_GetHeight(header),
                           FreeImage_GetBPP(header)};
  FreeImage_Unload(header);
  return kNoOutcome;
}

// libwebp decodes a lossy picture of 512 pixels or more on a second thread,
// and when it cannot start one (under a process limit, say) it fails as if
// the file were damaged: a failed decode is only the file's fault if a
// thread can be started.
bool CanStartAThread() {
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

// Formats that only ever hold floating-point images, which the tool refuses
// whatever their pixels: their decoders need not run past the header.
bool HoldsOnlyFloatingPoint(FREE_IMAGE_FORMAT fif) {
  return fif == FIF_EXR || fif == FIF_HDR || fif == FIF_PFM;
}

}  // namespace

bool IsResizable(FIBITMAP* image) {
  const unsigned bpp = FreeImage_GetBPP(image);
  return FreeImage_GetImageType(image) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

bool OfferableKind(FIBITMAP* image) {
  const unsigned bpp = FreeImage_GetBPP(image);
  switch (FreeImage_GetImageType(image)) {
    case FIT_BITMAP:
      return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 ||
             (bpp == 32 && FreeImage_GetColorType(image) != FIC_CMYK);
    case FIT_UINT16:
      return bpp == 16;
    case FIT_RGB16:
      return bpp == 48;
    case FIT_RGBA16:
      return bpp == 64;
    default:
      return false;
  }
}

namespace {

// Sends the bytes at source to the tool in messages of the rows, giving each
// chunk's pages back to the system once sent, so that the tool's copy does
// not double the memory in use (the tool counts on chunks of 1 MiB).
// source is unusable afterwards.
void SendReleasingSource(const DecoderSide& side, const std::uint8_t* source, std::uint64_t bytes) {
  constexpr std::uint64_t kChunk = 1u << 20;
  for (std::uint64_t done = 0; done < bytes;) {
    const std::uint64_t chunk = std::min(kChunk, bytes - done);
    for (std::uint64_t sent = 0; sent < chunk;) {
      const std::uint64_t piece = std::min<std::uint64_t>(kLargestMessage, chunk - sent);
      if (!SendMessage(side.channel, kRowsMessage, source + done + sent, piece)) {
        return;
      }
      sent += piece;
    }
    GiveBackPages(source + done, chunk);
    done += chunk;
  }
}

// Offers the decoded rows and does what the tool answers until it ends this
// process: gives back the pages of the rows the tool is done with, while it
// reads the others itself, or sends them all over the channel. A pace the
// tool sent while the rows were decoded comes too late to matter.
void HandOver(const DecoderSide& side, const Offer& offer) {
  Send(side, kOfferMessage, offer);
  const auto* source = reinterpret_cast<const std::uint8_t*>(offer.rowsAddress);
  const std::uint64_t bytes = std::uint64_t{offer.pitch} * offer.height;
  ChannelMessage instruction;
  while (
      ReceiveMessage(side.channel, Deadline::max(), &instruction) == Receipt::kMessage &&
      (instruction.kind == kGiveBackRowsInstruction || instruction.kind == kPaceRowsInstruction)) {
    RowsGivenBack done{};
    if (instruction.kind == kGiveBackRowsInstruction && instruction.payload.size() == sizeof done) {
      std::memcpy(&done, instruction.payload.data(), sizeof done);
      if (done.offset <= bytes && done.bytes <= bytes - done.offset) {
        GiveBackPages(source + done.offset, done.bytes);
      }
    }
  }
  if (instruction.kind != kCopyRowsInstruction || instruction.payload.size() != sizeof(CopyRows)) {
    return;
  }
  CopyRows copy{};
  std::memcpy(&copy, instruction.payload.data(), sizeof copy);
  if (copy.bytes == bytes) {
    SendReleasingSource(side, source, bytes);
  }
}

// The format the library finds in the file's bytes, or where it finds none
// the one of the file's extension.
FREE_IMAGE_FORMAT FindFormat(const DecodeRequest& request, MemoryInput* input) {
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromHandle(&memoryIO, input, 0);
  return fif == FIF_UNKNOWN && request.extensionName
             ? FreeImage_GetFIFFromFilename(request.extensionName)
             : fif;
}

// A file of a JPEG of too many scans is refused before the library sees it:
// no CPU limit that lets every real picture through could stop it within
// seconds. kNoOutcome for any other file.
DecodeOutcome RefusalBeforeTheLibrary(FREE_IMAGE_FORMAT fif, const DecodeRequest& request) {
  if (fif == FIF_JPEG &&
      CountJpegScans(request.data, request.size, kMostJpegScans) > kMostJpegScans) {
    return kTooManyScans;
  }
  if (EmbedsJpegOfTooManyScans(fif, request.data, request.size)) {
    return kEmbedsTooManyScans;
  }
  return kNoOutcome;
}

// What the file's own bytes allow its decoder: the memory of its budget, and
// the CPU time of its header read and decoding.
struct Allowance {
  // The memory of its budget; for a bitmap whose rows the tool takes as they
  // are decoded, only a window of which is resident, it may be more than
  // the memory left (MemoryForBitmap), which wholeBudget, for a bitmap held
  // whole, never is.
  std::uint64_t budget;
  std::uint64_t wholeBudget;
  Coding coding;
  // The tool read the header itself, and its reading set the time of the
  // decoding too.
  bool readByTool;
};

// Lowers this process's memory and CPU time to what the file allows. Where
// the tool reads the header itself, its reading sets the time of both the
// header read and the decoding, as the tool's deadline does; otherwise (no
// reader, or a header the reader cannot make out) the header read gets the
// time of a pass over the file.
Allowance LimitToTheFile(FREE_IMAGE_FORMAT fif, const DecodeRequest& request,
                         const DecoderSide& side) {
  const FREE_IMAGE_FORMAT allowed = FormatTheBytesAllow(fif, request.data, request.size);
  const DeclaredSize read = ReadDeclaredSize(allowed, request.data, request.size);
  const bool rowsAsDecoded = request.rowsAsDecoded && !request.anyKind && !request.sizeOnly;
  const std::uint64_t budget =
      DecodeBudget(allowed, read, request.size,
                   MemoryForBitmap(allowed, read, request.data, request.size, request.memoryLeft,
                                   rowsAsDecoded));
  LowerDecoderMemory(side, budget);
  const Allowance allowance{budget, DecodeBudget(allowed, read, request.size, request.memoryLeft),
                            CodingOf(fif, request.data, request.size),
                            read.reading == SizeReading::kDeclared};
  if (allowance.readByTool) {
    LowerDecoderCpuTime(side, DeclaredCpuSeconds(allowed, read, request.size));
  } else {
    LimitDecoderCpuTime(side, HeaderCpuSeconds(allowed, request.size),
                        DecodeCpuSeconds(fif, allowance.budget, allowance.coding));
  }
  return allowance;
}

// Reads the header alone where the format can and judges what it declares
// against the budget: kNoOutcome where the picture may be decoded. *declared
// is what the header says (all zeros where it says nothing), *workBytes the
// work of decoding it (the budget until the header says).
DecodeOutcome JudgeHeader(FREE_IMAGE_FORMAT fif, MemoryInput* input, const DecodeRequest& request,
                          bool lastLook, std::uint64_t budget, Announcement* declared,
                          std::uint64_t* workBytes) {
  *workBytes = budget;
  if (FreeImage_FIFSupportsNoPixels(fif)) {
    const DecodeOutcome outcome = ReadHeaderAlone(fif, input, request.flags, lastLook, declared);
    if (outcome != kNoOutcome) {
      return outcome;
    }
  }
  if (declared->width == 0) {
    return kNoOutcome;
  }
  *workBytes = DecodeWorkBytes(declared->width, declared->height, declared->bpp);
  if (RowBytes(declared->width, declared->bpp) == 0) {
    return kRowTooLong;
  }
  if (DeclaredBitmapBytes(declared->width, declared->height, declared->bpp) > budget) {
    return kDeclaresTooMuch;
  }
  return kNoOutcome;
}

// Why the library's load of format fif gave no image, errno as it left it.
DecodeOutcome LoadFailure(FREE_IMAGE_FORMAT fif) {
  return errno == ENOMEM                         ? kOutOfMemory
         : fif == FIF_WEBP && !CanStartAThread() ? kNoThread
                                                 : kLoadFailed;
}

// Why image, as the library gave it, is not offered: kNoOutcome where it is.
DecodeOutcome Refusal(FIBITMAP* image, const DecodeRequest& request) {
  const unsigned width = FreeImage_GetWidth(image);
  const unsigned bpp = FreeImage_GetBPP(image);
  if (!(request.anyKind ? OfferableKind(image) : IsResizable(image))) {
    return kUnsupportedKind;
  }
  if (RowBytes(width, bpp) == 0) {
    return kRowTooLong;
  }
  if (RowBytes(width, bpp) != FreeImage_GetPitch(image) || !FreeImage_GetBits(image)) {
    return kLoadFailed;
  }
  return kNoOutcome;
}

// Decodes the whole picture and offers its rows, or sends why it cannot.
// A PNG's rows are told as libpng writes them, where it writes the offered
// bitmap's rows in order.
void DecodeAndHandOver(FREE_IMAGE_FORMAT fif, MemoryInput* input, const DecodeRequest& request,
                       const Announcement& declared, const DecoderSide& side) {
  PngRowWatch watch;
  watch.channel = side.channel;
  const bool watching =
      fif == FIF_PNG && request.rowsAsDecoded && !request.anyKind && !request.sizeOnly;
  if (watching) {
    WatchPngRows(&watch);
  }
  errno = 0;
  FIBITMAP* image = Load(fif, input, request.flags);
  if (watching) {
    StopWatchingPngRows();
  }
  if (!image) {
    Send(side, kFailureMessage, FailureOf(LoadFailure(fif), fif, declared));
    std::free(watch.ownedRows);
    return;
  }
  const Offer offer = OfferOf(fif, image);
  const DecodeOutcome refusal = Refusal(image, request);
  if (refusal != kNoOutcome) {
    Send(side, kFailureMessage,
         FailureOf(refusal, fif, Announcement{fif, offer.width, offer.height, offer.bpp}));
  } else {
    HandOver(side, offer);
  }
  FreeImage_Unload(image);
  std::free(watch.ownedRows);
}

// Whether two offers describe the same bitmap but for where its rows lie,
// field by field.
bool SameButRows(const Offer& one, const Offer& other) {
  return one.fif == other.fif && one.width == other.width && one.height == other.height &&
         one.bpp == other.bpp && one.pitch == other.pitch &&
         one.dotsPerMeterX == other.dotsPerMeterX && one.dotsPerMeterY == other.dotsPerMeterY &&
         one.reserved == other.reserved &&
         std::memcmp(one.palette, other.palette, sizeof one.palette) == 0 &&
         one.imageType == other.imageType && one.orientation == other.orientation &&
         one.transparencyCount == other.transparencyCount &&
         std::memcmp(one.transparency, other.transparency, sizeof one.transparency) == 0;
}

// A JPEG file the tool's row decoder reads as the library would (a header
// ReadJpegRowLayout takes): decoded into a bitmap made as the library's
// loader makes it, its rows told as they become final, then offered, or why
// not sent. False, with nothing sent, where the row decoder does not take
// the file or the bitmap cannot be made; the library's load then says what
// it says.
bool DecodeJpegTellingRows(MemoryInput* input, const DecodeRequest& request,
                           const Announcement& declared, const DecoderSide& side) {
  JpegRowLayout layout;
  if (!ReadJpegRowLayout(request.data, request.size, &layout)) {
    return false;
  }
  // The rows, zeroed as the library's are: calloc gives a large block fresh
  // from the system, whose pages the kernel zeroes as they are first
  // written, so that no pass over them comes before the decoding.
  const std::uint64_t rowBytes = std::uint64_t{layout.pitch} * layout.height;
  void* rows = std::calloc(1, rowBytes);
  if (!rows) {
    return false;
  }
  FIBITMAP* image = FreeImage_ConvertFromRawBitsEx(
      FALSE, static_cast<BYTE*>(rows), FIT_BITMAP, static_cast<int>(layout.width),
      static_cast<int>(layout.height), static_cast<int>(layout.pitch), layout.bitsPerPixel, 0, 0,
      0);
  if (!image) {
    std::free(rows);
    return false;
  }
  if (layout.bitsPerPixel == 8) {
    RGBQUAD* grey = FreeImage_GetPalette(image);
    for (unsigned level = 0; level < 256; ++level) {
      grey[level] =
          RGBQUAD{static_cast<BYTE>(level), static_cast<BYTE>(level), static_cast<BYTE>(level), 0};
    }
  }
  FreeImage_SetDotsPerMeterX(image, layout.dotsPerMeterX);
  FreeImage_SetDotsPerMeterY(image, layout.dotsPerMeterY);
  if (Refusal(image, request) != kNoOutcome || FreeImage_GetPitch(image) != layout.pitch ||
      FreeImage_GetWidth(image) != layout.width || FreeImage_GetHeight(image) != layout.height) {
    FreeImage_Unload(image);
    std::free(rows);
    return false;
  }
  const Offer offer = OfferOf(FIF_JPEG, image);
  RowsReport report = StartRowsReport(side.channel, offer);
  PagesAhead pages(static_cast<std::uint8_t*>(rows), rowBytes, kPagesReadyAhead);
  errno = 0;
  const JpegRowsEnd end = DecodeJpegRows(
      request.data, request.size, layout, FreeImage_GetBits(image),
      [&](std::uint32_t rows) {
        pages.Reached(std::uint64_t{rows} * layout.pitch);
        ReportRowsFinal(&report, rows);
      },
      [](const char* text) { FreeImage_OutputMessageProc(FIF_JPEG, "%s", text); });
  DecodeOutcome outcome = kNoOutcome;
  if (end == JpegRowsEnd::kFailed) {
    outcome = LoadFailure(FIF_JPEG);
  } else if (end == JpegRowsEnd::kDeclined) {
    // Its header read failed the second time (for memory, say): the library's
    // load, copied into the bitmap offered, or its failure.
    FIBITMAP* loaded = Load(FIF_JPEG, input, request.flags);
    if (!loaded) {
      outcome = LoadFailure(FIF_JPEG);
    } else {
      outcome = Refusal(loaded, request);
      if (outcome == kNoOutcome && !SameButRows(OfferOf(FIF_JPEG, loaded), offer)) {
        outcome = kLoadFailed;
      }
      if (outcome == kNoOutcome) {
        std::memcpy(FreeImage_GetBits(image), FreeImage_GetBits(loaded),
                    std::size_t{offer.pitch} * offer.height);
      }
      FreeImage_Unload(loaded);
    }
  }
  if (outcome == kNoOutcome) {
    ReportRowsFinal(&report, offer.height);
    HandOver(side, OfferOf(FIF_JPEG, image));
  } else {
    Send(side, kFailureMessage, FailureOf(outcome, FIF_JPEG, declared));
  }
  FreeImage_Unload(image);
  std::free(rows);
  return true;
}

void Decode(const DecodeRequest& request, const DecoderSide& side) {
  MemoryInput input{request.data, request.size, 0};
  const FREE_IMAGE_FORMAT fif = FindFormat(request, &input);
  Announcement declared{fif, 0, 0, 0};
  if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) {
    Send(side, kFailureMessage, FailureOf(kUnknownFormat, fif, declared));
    return;
  }
  Send(side, kFormatMessage, FormatFound{fif});
  const DecodeOutcome refusal = RefusalBeforeTheLibrary(fif, request);
  if (refusal != kNoOutcome) {
    Send(side, kFailureMessage, FailureOf(refusal, fif, declared));
    return;
  }
  const Allowance allowance = LimitToTheFile(fif, request, side);
  const bool lastLook = HoldsOnlyFloatingPoint(fif);
  std::uint64_t workBytes = 0;
  const DecodeOutcome judged =
      JudgeHeader(fif, &input, request, lastLook, allowance.budget, &declared, &workBytes);
  if (judged != kNoOutcome) {
    Send(side, kFailureMessage, FailureOf(judged, fif, declared));
    return;
  }
  Send(side, kAnnouncementMessage, declared);  // all zeros when the header says nothing
  if (lastLook) {
    Send(side, kFailureMessage, FailureOf(kUnsupportedKind, fif, declared));
    return;
  }
  if (request.sizeOnly && declared.width != 0) {
    return;
  }
  if (!allowance.readByTool) {
    LowerDecoderCpuTime(side, DecodeCpuSeconds(fif, workBytes, allowance.coding));
  }
  const bool jpegRows = fif == FIF_JPEG && request.rowsAsDecoded && request.flags == 0 &&
                        !request.anyKind && !request.sizeOnly;
  if (jpegRows && DecodeJpegTellingRows(&input, request, declared, side)) {
    return;
  }
  // A bitmap held whole after all holds to the memory left. (A PNG the
  // budget takes for one whose rows are told is one the library decodes a
  // row at a time into a bitmap the tool takes, whose rows are always told.)
  if (fif != FIF_PNG && allowance.wholeBudget < allowance.budget) {
    LowerDecoderMemory(side, allowance.wholeBudget);
    if (declared.width != 0 && DeclaredBitmapBytes(declared.width, declared.height, declared.bpp) >
                                   allowance.wholeBudget) {
      Send(side, kFailureMessage, FailureOf(kDeclaresTooMuch, fif, declared));
      return;
    }
  }
  DecodeAndHandOver(fif, &input, request, declared, side);
}

}  // namespace

void DecodeImage(const DecodeRequest& request, const DecoderSide& side) {
  reportChannel = side.channel;
  RouteLibraryReports(SendReport);
  Decode(request, side);
}
