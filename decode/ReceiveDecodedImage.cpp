#include "ReceiveDecodedImage.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include <sys/mman.h>
#include <sys/uio.h>

#include "AvailableMemory.h"
#include "BitmapLayout.h"
#include "DecodeBudget.h"
#include "DecoderRows.h"
#include "ReceivedRows.h"
#include "StreamedRows.h"
#include "JudgeDecodedSize.h"
#include "ReportLibraryMessage.h"
#include "ShowControlCharacters.h"

namespace {

// The decoder sends its rows over the channel at far more than this.
constexpr std::uint64_t kCopyBytesPerSecond = 256u << 20;

// While the decoder sends its rows, the memory left for them is looked at
// after every kBytesBetweenLooks, and must stay above kLeastMemoryLeft: room
// for the next ones while the decoder gives back the pages of those it has
// sent (DecodeImage.cpp), and for the kernel not to end a process for want
// of memory.
constexpr std::uint64_t kBytesBetweenLooks = 2u << 20;
constexpr std::uint64_t kLeastMemoryLeft = 16u << 20;

Deadline SecondsFromNow(unsigned seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

template <typename Payload>
bool Unpack(const ChannelMessage& message, Payload* payload) {
  if (message.payload.size() != sizeof *payload) {
    return false;
  }
  std::memcpy(payload, message.payload.data(), sizeof *payload);
  return true;
}

// Prints a report of the library's, escaped and framed, unless the reports
// of this file would pass kMostReportBytes. Each counts what it prints (its
// frame too, at least 21 bytes for an empty text); one too short to hold
// its header counts its bytes on the channel. false once the count passes.
bool ShowReport(const ChannelMessage& message, std::size_t* reportedBytes) {
  ReportHeader header{};
  if (message.payload.size() < sizeof header) {
    *reportedBytes += kMessageFrameBytes + message.payload.size();
    return *reportedBytes <= kMostReportBytes;
  }
  std::memcpy(&header, message.payload.data(), sizeof header);
  const std::string block =
      FramedReport(FormatFromWire(header.fif),
                   ShowControlCharacters(message.payload.substr(sizeof header)).c_str());
  *reportedBytes += block.size();
  if (*reportedBytes > kMostReportBytes) {
    return false;
  }
  std::fputs(block.c_str(), stdout);
  return true;
}

// Whether the tool may read owner's memory at address: a probe of the
// rows' first bytes.
bool CanReadRows(pid_t owner, std::uint64_t address, std::uint64_t bytes) {
  std::uint8_t probe[64];
  const std::size_t probeBytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof probe));
  iovec local{probe, probeBytes};
  iovec remote{reinterpret_cast<void*>(address), probeBytes};
  return process_vm_readv(owner, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(probeBytes);
}

// The kind of bitmap the tool makes for offer: FIT_BITMAP for an 8-bit or
// 24-bit one, whatever type it names; with anyKind, the type it names where
// that is an OfferableKind of its bpp. FIT_UNKNOWN for anything else.
FREE_IMAGE_TYPE TypeOf(const Offer& offer, bool anyKind) {
  if (offer.bpp == 8 || offer.bpp == 24) {
    return FIT_BITMAP;
  }
  if (!anyKind) {
    return FIT_UNKNOWN;
  }
  const bool fits =
      (offer.imageType == FIT_BITMAP && (offer.bpp == 1 || offer.bpp == 4 || offer.bpp == 32)) ||
      (offer.imageType == FIT_UINT16 && offer.bpp == 16) ||
      (offer.imageType == FIT_RGB16 && offer.bpp == 48) ||
      (offer.imageType == FIT_RGBA16 && offer.bpp == 64);
  return fits ? static_cast<FREE_IMAGE_TYPE>(offer.imageType) : FIT_UNKNOWN;
}

// Whether offer describes rows the tool may take: a bitmap of a kind it
// takes, laid out as the library lays it out, within budget.
bool IsAcceptable(const Offer& offer, std::uint64_t budget, bool anyKind) {
  const std::uint64_t rowBytes = RowBytes(offer.width, offer.bpp);
  return TypeOf(offer, anyKind) != FIT_UNKNOWN && offer.width != 0 && offer.height != 0 &&
         offer.width <= INT_MAX && offer.height <= INT_MAX && rowBytes != 0 &&
         rowBytes == offer.pitch && rowBytes * offer.height <= budget;
}

// What a receipt other than a message says of the decoder.
DecodeProblem ProblemOf(Receipt receipt) {
  return receipt == Receipt::kTimedOut ? DecodeProblem::kTimedOut
         : receipt == Receipt::kClosed ? DecodeProblem::kEnded
                                       : DecodeProblem::kInconsistent;
}

// The bytes of an Offer that say anything: the struct less its padding.
constexpr std::size_t kOfferBytes = offsetof(Offer, transparency) + sizeof(Offer::transparency);

class Conversation : public std::enable_shared_from_this<Conversation> {
 public:
  Conversation(DecoderProcess* decoder, pid_t rowsOwner, const InputBytes& input,
               std::uint64_t memoryLeft, bool anyKind, bool rowsAsDecoded)
      : anyKind_(anyKind),
        rowsAsDecoded_(rowsAsDecoded && !anyKind),
        decoder_(decoder),
        rowsOwner_(rowsOwner),
        input_(input),
        memoryLeft_(memoryLeft),
        budget_(DecodeBudget(FIF_UNKNOWN, input.size, memoryLeft)),
        start_(std::chrono::steady_clock::now()),
        deadline_(SecondsFromStart(DetectionCpuSeconds(input.size))) {}

  DecodeResult Run() {
    ChannelMessage message;
    bool formatKnown = false;
    bool announced = false;
    bool started = false;
    while (true) {
      const Receipt receipt =
          ReceiveMessage(decoder_->channel, deadline_, &message, &decoder_->threads);
      if (receipt != Receipt::kMessage) {
        result_.problem = ProblemOf(receipt);
        return std::move(result_);
      }
      bool goOn = false;
      switch (message.kind) {
        case kReportMessage:
          goOn = ShowReport(message, &reportedBytes_);
          if (!goOn) {
            result_.problem = DecodeProblem::kReportedTooMuch;
          }
          break;
        case kFormatMessage:
          goOn = !formatKnown && OnFormat(message);
          OutOfTurnUnless(!formatKnown);
          formatKnown = true;
          break;
        case kAnnouncementMessage:
          goOn = formatKnown && !announced && OnAnnouncement(message);
          OutOfTurnUnless(formatKnown && !announced);
          announced = true;
          break;
        case kOfferMessage:
          OutOfTurnUnless(announced);
          if (announced) {
            OnOffer(message);
          }
          break;
        case kRowsStartMessage:
          OutOfTurnUnless(announced && !started);
          if (announced && !started) {
            goOn = !rowsAsDecoded_ || OnRowsStart(message);
          }
          started = true;
          break;
        case kRowsFinalMessage:
          // Rows the tool did not take as they came wait for the offer.
          OutOfTurnUnless(started);
          goOn = started;
          break;
        case kFailureMessage:
          OnFailure(message);
          break;
        default:
          result_.problem = DecodeProblem::kInconsistent;
          break;
      }
      if (!goOn) {
        return std::move(result_);
      }
    }
  }

 private:
  // The rest of a conversation whose rows are being decoded: reports, rows
  // that become final, and the last word, the offer the decoder started
  // with or a failure. The decoder's time runs as before, less the time it
  // may have waited for the tool to give rows back.
  DecodeResult Finish(StreamedRows* rows) {
    DecodeResult end;
    const std::function<Deadline()> deadline = [&] { return deadline_ + rows->TimeHeldBack(); };
    ChannelMessage message;
    while (true) {
      const Receipt receipt =
          ReceiveMessage(decoder_->channel, deadline, &message, &decoder_->threads);
      if (receipt != Receipt::kMessage) {
        end.problem = ProblemOf(receipt);
        break;
      }
      if (message.kind == kReportMessage) {
        if (!ShowReport(message, &reportedBytes_)) {
          end.problem = DecodeProblem::kReportedTooMuch;
          break;
        }
        continue;
      }
      RowsFinal final{};
      if (message.kind == kRowsFinalMessage && Unpack(message, &final) &&
          rows->Advance(final.fromTop)) {
        continue;
      }
      if (message.kind == kOfferMessage && message.payload.size() == sizeof(Offer) &&
          std::memcmp(message.payload.data(), startedOffer_.data(), kOfferBytes) == 0) {
        end.failure = startedFailure_;
        break;
      }
      if (message.kind == kFailureMessage) {
        result_ = DecodeResult{};
        OnFailure(message);
        end.failure = result_.failure;
        end.problem = result_.problem;
        break;
      }
      end.problem = DecodeProblem::kInconsistent;
      break;
    }
    end.fif = startedFif_;
    end.declared = startedDeclared_;
    return end;
  }

  // Takes rows that the decoder starts to decode into memory the tool can
  // read, to be read as they become final; false once the conversation ends
  // here (with the image, or why not). Rows the tool does not take so wait
  // for the offer the decoder makes once it is done, which is judged then.
  bool OnRowsStart(const ChannelMessage& message) {
    Offer offer{};
    if (!Unpack(message, &offer)) {
      result_.problem = DecodeProblem::kInconsistent;
      return false;
    }
    const std::uint64_t bytes = std::uint64_t{offer.pitch} * offer.height;
    if (!IsAcceptable(offer, budget_, anyKind_) ||
        (declared_.reading == SizeReading::kDeclared &&
         !LiesWithin(declared_, offer.width, offer.height, offer.bpp)) ||
        !CanReadRows(rowsOwner_, offer.rowsAddress, bytes)) {
      return true;
    }
    StreamedRows* streamed = nullptr;
    Accept(offer, [&] {
      auto rows = std::make_unique<StreamedRows>(rowsOwner_, offer.rowsAddress, offer.pitch,
                                                 offer.height, decoder_->channel);
      streamed = rows.get();
      return rows;
    });
    if (!result_.image) {
      return false;  // Accept set why not
    }
    startedOffer_ = message.payload;
    startedFailure_ = result_.failure;
    startedFif_ = result_.fif;
    startedDeclared_ = result_.declared;
    result_.rowsInDecoder = true;
    std::shared_ptr<Conversation> self = shared_from_this();
    result_.finish = [self, streamed] { return self->Finish(streamed); };
    return false;
  }

  void OutOfTurnUnless(bool inTurn) {
    if (!inTurn) {
      result_.problem = DecodeProblem::kInconsistent;
    }
  }

  // Sets the budget of the format as far as the file's bytes bear the claim
  // out. Where the tool reads the header itself, a declared size over the
  // budget ends the decoding, and one within it sets the time of the header
  // read and the decoding together; otherwise (no reader, or a header the
  // reader cannot make out) the header read gets the time of a pass over the
  // file.
  bool OnFormat(const ChannelMessage& message) {
    FormatFound found{};
    if (!Unpack(message, &found)) {
      result_.problem = DecodeProblem::kInconsistent;
      return false;
    }
    result_.fif = FormatFromWire(found.fif);
    allowedFormat_ = FormatTheBytesAllow(result_.fif, input_.data, input_.size);
    declared_ = ReadDeclaredSize(allowedFormat_, input_.data, input_.size);
    plainBudget_ = DecodeBudget(allowedFormat_, declared_, input_.size, memoryLeft_);
    budget_ = DecodeBudget(allowedFormat_, declared_, input_.size,
                           MemoryForBitmap(allowedFormat_, declared_, input_.data, input_.size,
                                           memoryLeft_, rowsAsDecoded_));
    coding_ = CodingOf(allowedFormat_, input_.data, input_.size);
    if (declared_.reading != SizeReading::kDeclared) {
      deadline_ = SecondsFromStart(HeaderCpuSeconds(allowedFormat_, input_.size));
      return true;
    }
    if (!Takes(Announcement{result_.fif, declared_.width, declared_.height, declared_.leastBpp})) {
      return false;
    }
    deadline_ = SecondsFromStart(DeclaredCpuSeconds(allowedFormat_, declared_, input_.size));
    return true;
  }

  // Whether the tool takes a bitmap of that size (JudgeDecodedSize.h); sets
  // the failure or the problem otherwise.
  bool Takes(const Announcement& size) {
    switch (JudgeDecodedSize(declared_, budget_, size.width, size.height, size.bpp)) {
      case SizeVerdict::kTaken:
        return true;
      case SizeVerdict::kInconsistent:
        result_.problem = DecodeProblem::kInconsistent;
        return false;
      case SizeVerdict::kRowTooLong:
        result_.failure = Failure{kRowTooLong, size.fif, size.width, size.height, size.bpp};
        return false;
      case SizeVerdict::kOverBudget:
        break;
    }
    result_.failure = Failure{kDeclaresTooMuch, size.fif, size.width, size.height, size.bpp};
    return false;
  }

  // Where the tool read the header, the decoder's reading must lie within
  // it, and the time stays. Otherwise, a declared size over the budget ends
  // the decoding, and one within it sets the time the decoding may take; no
  // size (a header that cannot be read alone) leaves the time the budget
  // allows.
  bool OnAnnouncement(const ChannelMessage& message) {
    Announcement declared{};
    if (!Unpack(message, &declared)) {
      result_.problem = DecodeProblem::kInconsistent;
      return false;
    }
    const bool readByTool = declared_.reading == SizeReading::kDeclared;
    if (declared.width == 0 && declared.height == 0 && declared.bpp == 0) {
      if (!readByTool) {
        deadline_ = DecodingDeadline(budget_);
      }
      return true;
    }
    if (!Takes(declared)) {
      return false;
    }
    if (!readByTool) {
      deadline_ = DecodingDeadline(DecodeWorkBytes(declared.width, declared.height, declared.bpp));
    }
    result_.declared = declared;
    return true;
  }

  // When a decoder that works on bitmapBytes of the allowed format must be done.
  Deadline DecodingDeadline(std::uint64_t bitmapBytes) const {
    return SecondsFromNow(
        DecoderWallSeconds(DecodeCpuSeconds(allowedFormat_, bitmapBytes, coding_)));
  }

  // When a decoder that may use cpuSeconds from its start must be done.
  Deadline SecondsFromStart(unsigned cpuSeconds) const {
    return start_ + std::chrono::seconds(DecoderWallSeconds(cpuSeconds));
  }

  void OnFailure(const ChannelMessage& message) {
    if (!Unpack(message, &result_.failure) || result_.failure.outcome == kDecoded ||
        result_.failure.outcome == kNoOutcome) {
      result_.failure = Failure{};
      result_.problem = DecodeProblem::kInconsistent;
    }
  }

  void OnOffer(const ChannelMessage& message) {
    Offer offer{};
    if (Unpack(message, &offer) && declared_.reading == SizeReading::kDeclared &&
        !LiesWithin(declared_, offer.width, offer.height, offer.bpp)) {
      result_.problem = DecodeProblem::kInconsistent;
      return;
    }
    if (message.payload.size() != sizeof offer || !IsAcceptable(offer, plainBudget_, anyKind_)) {
      const std::uint64_t bytes = DeclaredBitmapBytes(offer.width, offer.height, offer.bpp);
      if (message.payload.size() == sizeof offer && bytes > plainBudget_) {
        result_.failure =
            Failure{kDeclaresTooMuch, offer.fif, offer.width, offer.height, offer.bpp};
      } else {
        result_.problem = DecodeProblem::kInconsistent;
      }
      return;
    }
    const std::uint64_t bytes = std::uint64_t{offer.pitch} * offer.height;
    if (CanReadRows(rowsOwner_, offer.rowsAddress, bytes)) {
      Accept(offer, [&] {
        return std::make_unique<DecoderRows>(rowsOwner_, offer.rowsAddress, offer.pitch,
                                             offer.height, decoder_->channel);
      });
      result_.rowsInDecoder = static_cast<bool>(result_.image);
      return;
    }
    // The system refuses to let the tool read the decoder's memory (or the
    // address was wrong): the decoder sends the rows into memory of the
    // tool's own.
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      result_.problem = DecodeProblem::kNoMemory;
      result_.failure = Failure{kNoOutcome, offer.fif, offer.width, offer.height, offer.bpp};
      return;
    }
    auto* rows = static_cast<std::uint8_t*>(mapped);
    const CopyRows copy{bytes};
    SendMessage(decoder_->channel, kCopyRowsInstruction, &copy, sizeof copy);
    const DecodeProblem problem = ReceiveRows(rows, bytes);
    // Until it is gone, the decoder could still hold the rows' memory.
    EndDecoderProcess(decoder_);
    if (problem != DecodeProblem::kNone) {
      munmap(rows, bytes);
      result_.problem = problem;
      result_.failure = Failure{kNoOutcome, offer.fif, offer.width, offer.height, offer.bpp};
      return;
    }
    Accept(offer, [&]() -> std::unique_ptr<SourceRows> {
      try {
        return std::make_unique<ReceivedRows>(rows, bytes, offer.pitch, offer.height);
      } catch (const std::bad_alloc&) {
        munmap(rows, bytes);
        throw;
      }
    });
  }

  // Takes the bytes of the rows the decoder sends into rows, in order. A
  // decoder that keeps its own pages while it sends them (it should give
  // them back as it goes) would hold them twice: the memory left is looked
  // at as they come, and the rows refused before it runs out.
  DecodeProblem ReceiveRows(std::uint8_t* rows, std::uint64_t bytes) {
    const Deadline deadline =
        SecondsFromNow(DecoderWallSeconds(2 + static_cast<unsigned>(bytes / kCopyBytesPerSecond)));
    ChannelMessage piece;
    std::uint64_t nextLook = 0;
    for (std::uint64_t received = 0; received < bytes;) {
      if (received >= nextLook) {
        if (UntouchedMemoryBytes() < kLeastMemoryLeft) {
          return DecodeProblem::kNoMemory;
        }
        nextLook += kBytesBetweenLooks;
      }
      const Receipt receipt =
          ReceiveMessage(decoder_->channel, deadline, &piece, &decoder_->threads);
      if (receipt == Receipt::kTimedOut) {
        return DecodeProblem::kTimedOut;
      }
      if (receipt != Receipt::kMessage || piece.kind != kRowsMessage || piece.payload.empty() ||
          piece.payload.size() > bytes - received) {
        return DecodeProblem::kInconsistent;
      }
      std::memcpy(rows + received, piece.payload.data(), piece.payload.size());
      received += piece.payload.size();
    }
    return DecodeProblem::kNone;
  }

  // Makes the image of offer: its description (size, kind, palette,
  // transparency, resolution, orientation) from the offer, its rows from
  // makeRows (which may throw std::bad_alloc).
  template <typename MakeRows>
  void Accept(const Offer& offer, MakeRows makeRows) {
    // The library's bitmaps, which the picture becomes on the transform
    // side, count their row bytes in int (sides IsAcceptable has checked).
    if (offer.pitch > INT_MAX) {
      result_.problem = DecodeProblem::kNoMemory;
      result_.failure = Failure{kNoOutcome, offer.fif, offer.width, offer.height, offer.bpp};
      return;
    }
    PictureDescription description;
    description.width = offer.width;
    description.height = offer.height;
    description.bpp = offer.bpp;
    description.type = TypeOf(offer, anyKind_);
    if (offer.bpp <= 8) {
      std::memcpy(description.palette, offer.palette, sizeof(RGBQUAD) << offer.bpp);
    }
    if (anyKind_ && offer.bpp <= 8 && offer.transparencyCount > 0) {
      std::memcpy(description.transparency, offer.transparency, sizeof description.transparency);
      description.transparencyCount = std::min(offer.transparencyCount, 1u << offer.bpp);
    }
    description.dotsPerMeterX = offer.dotsPerMeterX;
    description.dotsPerMeterY = offer.dotsPerMeterY;
    if (!SetColourType(&description)) {
      result_.problem = DecodeProblem::kNoMemory;
      result_.failure = Failure{kNoOutcome, offer.fif, offer.width, offer.height, offer.bpp};
      return;
    }
    try {
      result_.image = DecodedImage(description, makeRows());
    } catch (const std::bad_alloc&) {
      result_.problem = DecodeProblem::kNoMemory;
      result_.failure = Failure{kNoOutcome, offer.fif, offer.width, offer.height, offer.bpp};
      return;
    }
    if (anyKind_ && offer.orientation <= 8) {
      result_.image.SetOrientation(offer.orientation);
    }
    result_.failure = Failure{kDecoded, offer.fif, offer.width, offer.height, offer.bpp};
  }

  const bool anyKind_;
  const bool rowsAsDecoded_;  // rows may be taken as they are decoded
  DecoderProcess* decoder_;
  const pid_t rowsOwner_;
  const InputBytes& input_;
  const std::uint64_t memoryLeft_;
  FREE_IMAGE_FORMAT allowedFormat_ = FIF_UNKNOWN;
  DeclaredSize declared_;
  Coding coding_ = Coding::kUsual;
  std::uint64_t budget_;
  // The budget of a bitmap the decoder offers whole, which is resident whole.
  std::uint64_t plainBudget_ = budget_;
  const Deadline start_;
  Deadline deadline_;
  std::size_t reportedBytes_ = 0;
  DecodeResult result_;
  std::string startedOffer_;  // the payload of the offer the rows were started with
  Failure startedFailure_{};
  FREE_IMAGE_FORMAT startedFif_ = FIF_UNKNOWN;
  Announcement startedDeclared_{};
};

}  // namespace

DecodeResult ReceiveDecodedImage(DecoderProcess* decoder, pid_t rowsOwner, const InputBytes& input,
                                 std::uint64_t memoryLeft, bool anyKind, bool rowsAsDecoded) {
  return std::make_shared<Conversation>(decoder, rowsOwner, input, memoryLeft, anyKind,
                                        rowsAsDecoded)
      ->Run();
}
