#include "ReceiveDecodedImage.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/uio.h>

#include "BitmapLayout.h"
#include "DecodeBudget.h"
#include "ReportLibraryMessage.h"
#include "ShowControlCharacters.h"
#include "StartThreads.h"
#include "UsableCpus.h"

namespace {

// Rows are read from the decoder on a few threads (of the CPUs this process
// may use), as each copy waits on the system's page handling; one for every
// 8 MiB.
constexpr std::uint64_t kFetchThreads = 8;
constexpr std::uint64_t kBytesPerFetchThread = 8u << 20;

// Rows are read in pieces of this size, and the decoder gives each piece's
// pages back once it is read; the tool reads no more than kPiecesAhead
// pieces beyond those given back, so the two processes together hold the
// rows about once (the decoder gives pages back slower than they are read).
constexpr std::uint64_t kPieceBytes = 2u << 20;
constexpr std::uint64_t kPiecesAhead = 16;

// The decoder copies its rows into the shared file at far more than this.
constexpr std::uint64_t kCopyBytesPerSecond = 256u << 20;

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

// Private memory for bytes of rows, in huge pages where the system allows;
// no page is touched here. nullptr on failure.
std::uint8_t* MapRows(std::uint64_t bytes) {
  void* rows = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (rows == MAP_FAILED) {
    return nullptr;
  }
  madvise(rows, bytes, MADV_HUGEPAGE);
  return static_cast<std::uint8_t*>(rows);
}

bool ReadPart(pid_t owner, std::uint64_t address, std::uint8_t* into, std::uint64_t bytes) {
  iovec local{into, bytes};
  iovec remote{reinterpret_cast<void*>(address), bytes};
  return bytes == 0 ||
         process_vm_readv(owner, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
}

enum class Fetch {
  kRead,      // every byte is the tool's; the decoder has given its pages back or is at it
  kRefused,   // the first piece could not be read: the decoder still holds every row
  kBroken,    // a later piece could not be read, after the decoder gave others back
  kNoAnswer,  // the decoder stopped answering, or said something else
};

// Reads bytes at address in owner's memory into rows, piece by piece, and
// tells the decoder each piece read so that it gives the piece's pages back.
// The first piece is read alone, so that a refusal leaves the decoder's rows
// whole for the shared file; the rest on a few threads (a thread that cannot
// be started leaves its pieces to the others), while this one counts the
// decoder's answers and lets the readers go on.
class RowsFetch {
 public:
  RowsFetch(pid_t owner, std::uint64_t address, std::uint8_t* rows, std::uint64_t bytes,
            DecoderChannel channel, Deadline deadline)
      : owner_(owner),
        address_(address),
        rows_(rows),
        bytes_(bytes),
        channel_(channel),
        deadline_(deadline),
        pieces_((bytes + kPieceBytes - 1) / kPieceBytes) {}

  Fetch Run() {
    if (!ReadPiece(0)) {
      return Fetch::kRefused;
    }
    nextPiece_ = 1;
    const std::uint64_t threadCount =
        std::min({kFetchThreads, std::uint64_t{UsableCpus()}, bytes_ / kBytesPerFetchThread + 1});
    std::vector<std::thread> threads;
    StartThreads(
        static_cast<unsigned>(threadCount - 1), [this](unsigned) { ReadPieces(false); }, threads);
    const Fetch fetch = threads.empty() ? ReadPieces(true) : CountAnswers();
    for (std::thread& thread : threads) {
      thread.join();
    }
    return fetch;
  }

 private:
  bool ReadPiece(std::uint64_t piece) {
    const std::uint64_t begin = piece * kPieceBytes;
    const std::uint64_t end = std::min(bytes_, begin + kPieceBytes);
    if (!ReadPart(owner_, address_ + begin, rows_ + begin, end - begin)) {
      return false;
    }
    const RowsRead read{begin, end - begin};
    std::lock_guard<std::mutex> lock(mutex_);
    if (SendMessage(channel_, kReleaseRowsInstruction, &read, sizeof read)) {
      ++sent_;
    }
    return true;
  }

  // Reads the pieces not yet claimed, as far as the decoder's answers allow;
  // alone (no other thread), it takes the answers itself.
  Fetch ReadPieces(bool alone) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (outcome_ == Fetch::kRead && nextPiece_ < pieces_) {
      if (nextPiece_ >= released_ + kPiecesAhead) {
        if (alone) {
          lock.unlock();
          const bool answered = TakeAnswer();
          lock.lock();
          if (!answered) {
            outcome_ = Fetch::kNoAnswer;
          }
        } else {
          mayRead_.wait(lock);
        }
        continue;
      }
      const std::uint64_t piece = nextPiece_++;
      lock.unlock();
      const bool read = ReadPiece(piece);
      lock.lock();
      if (!read) {
        outcome_ = Fetch::kBroken;
      }
      ++finished_;
      mayRead_.notify_all();
    }
    return outcome_;
  }

  // The decoder's answers, whenever the readers wait for one, until every
  // piece is read.
  Fetch CountAnswers() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (outcome_ == Fetch::kRead && finished_ + 1 < pieces_) {
      if (nextPiece_ < released_ + kPiecesAhead || released_ == sent_) {
        mayRead_.wait(lock);  // the readers need no answer yet
        continue;
      }
      lock.unlock();
      const bool answered = TakeAnswer();
      lock.lock();
      if (!answered) {
        outcome_ = Fetch::kNoAnswer;
      }
      mayRead_.notify_all();
    }
    return outcome_;
  }

  // One kRowsReleasedMessage; false for anything else or none in time.
  bool TakeAnswer() {
    ChannelMessage answer;
    if (ReceiveMessage(channel_, deadline_, &answer) != Receipt::kMessage ||
        answer.kind != kRowsReleasedMessage) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    return true;
  }

  const pid_t owner_;
  const std::uint64_t address_;
  std::uint8_t* const rows_;
  const std::uint64_t bytes_;
  const DecoderChannel channel_;
  const Deadline deadline_;
  const std::uint64_t pieces_;
  std::mutex mutex_;  // also keeps the messages sent whole
  std::condition_variable mayRead_;
  std::uint64_t nextPiece_ = 0;  // the next to be claimed by a reader
  std::uint64_t finished_ = 0;   // pieces read (or failed) after the first
  std::uint64_t sent_ = 0;       // pieces the decoder was told of
  std::uint64_t released_ = 0;   // answers: pieces the decoder has given back
  Fetch outcome_ = Fetch::kRead;
};

// Whether offer describes rows the tool may take: a bitmap it can resize,
// laid out as the library lays it out, within budget.
bool IsAcceptable(const Offer& offer, std::uint64_t budget) {
  const std::uint64_t rowBytes = RowBytes(offer.width, offer.bpp);
  return (offer.bpp == 8 || offer.bpp == 24) && offer.width != 0 && offer.height != 0 &&
         offer.width <= INT_MAX && offer.height <= INT_MAX && rowBytes != 0 &&
         rowBytes == offer.pitch && rowBytes * offer.height <= budget;
}

class Conversation {
 public:
  Conversation(DecoderProcess* decoder, pid_t rowsOwner, const InputBytes& input,
               std::uint64_t memoryLeft, const SharedRows& sharedRows)
      : decoder_(decoder),
        rowsOwner_(rowsOwner),
        input_(input),
        memoryLeft_(memoryLeft),
        sharedRows_(sharedRows),
        budget_(DecodeBudget(FIF_UNKNOWN, input.size, memoryLeft)),
        start_(std::chrono::steady_clock::now()),
        deadline_(SecondsFromStart(DetectionCpuSeconds(input.size))) {}

  DecodeResult Run() {
    ChannelMessage message;
    bool formatKnown = false;
    bool announced = false;
    while (true) {
      const Receipt receipt = ReceiveMessage(decoder_->channel, deadline_, &message);
      if (receipt != Receipt::kMessage) {
        result_.problem = receipt == Receipt::kTimedOut ? DecodeProblem::kTimedOut
                          : receipt == Receipt::kClosed ? DecodeProblem::kEnded
                                                        : DecodeProblem::kInconsistent;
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
  void OutOfTurnUnless(bool inTurn) {
    if (!inTurn) {
      result_.problem = DecodeProblem::kInconsistent;
    }
  }

  // Sets the budget of the format as far as the file's bytes bear the claim
  // out. Where the tool reads the header itself, a declared size over the
  // budget ends the decoding, and one within it sets the time of the header
  // read and the decoding together; otherwise the header read gets the time
  // of a pass over the file.
  bool OnFormat(const ChannelMessage& message) {
    FormatFound found{};
    if (!Unpack(message, &found)) {
      result_.problem = DecodeProblem::kInconsistent;
      return false;
    }
    result_.fif = FormatFromWire(found.fif);
    allowedFormat_ = FormatTheBytesAllow(result_.fif, input_.data, input_.size);
    declared_ = ReadDeclaredSize(allowedFormat_, input_.data, input_.size);
    budget_ = DecodeBudget(allowedFormat_, declared_, input_.size, memoryLeft_);
    coding_ = CodingOf(allowedFormat_, input_.data, input_.size);
    if (declared_.reading != SizeReading::kDeclared) {
      deadline_ = SecondsFromStart(HeaderCpuSeconds(allowedFormat_, input_.size));
      return true;
    }
    const Announcement least{result_.fif, declared_.width, declared_.height, declared_.leastBpp};
    if (!WithinBudget(least)) {
      return false;
    }
    deadline_ = SecondsFromStart(DeclaredCpuSeconds(allowedFormat_, declared_, input_.size));
    return true;
  }

  // Whether a bitmap of that size fits the library's rows and the budget;
  // sets the failure otherwise.
  bool WithinBudget(const Announcement& size) {
    const std::uint64_t bytes = DeclaredBitmapBytes(size.width, size.height, size.bpp);
    const bool rowTooLong = RowBytes(size.width, size.bpp) == 0;
    if (rowTooLong || bytes > budget_) {
      result_.failure = Failure{rowTooLong ? kRowTooLong : kDeclaresTooMuch, size.fif, size.width,
                                size.height, size.bpp};
      return false;
    }
    return true;
  }

  // Where the tool read the header, the decoder's reading must agree with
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
    const bool none = declared.width == 0 && declared.height == 0 && declared.bpp == 0;
    if (declared_.reading != SizeReading::kUnknown) {
      if (!none && !AgreesWith(declared_, declared.width, declared.height, declared.bpp)) {
        result_.problem = DecodeProblem::kInconsistent;
        return false;
      }
      if (none || !WithinBudget(declared)) {
        return none;
      }
      result_.declared = declared;
      return true;
    }
    if (none) {
      deadline_ = DecodingDeadline(budget_);
      return true;
    }
    if (!WithinBudget(declared)) {
      return false;
    }
    deadline_ = DecodingDeadline(DecodeWorkBytes(declared.width, declared.height, declared.bpp));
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
    if (Unpack(message, &offer) && declared_.reading != SizeReading::kUnknown &&
        !AgreesWith(declared_, offer.width, offer.height, offer.bpp)) {
      result_.problem = DecodeProblem::kInconsistent;
      return;
    }
    if (message.payload.size() != sizeof offer || !IsAcceptable(offer, budget_)) {
      const std::uint64_t bytes = DeclaredBitmapBytes(offer.width, offer.height, offer.bpp);
      if (message.payload.size() == sizeof offer && bytes > budget_) {
        result_.failure =
            Failure{kDeclaresTooMuch, offer.fif, offer.width, offer.height, offer.bpp};
      } else {
        result_.problem = DecodeProblem::kInconsistent;
      }
      return;
    }
    const std::uint64_t bytes = std::uint64_t{offer.pitch} * offer.height;
    std::uint8_t* rows = MapRows(bytes);
    const Deadline answers =
        SecondsFromNow(DecoderWallSeconds(2 + static_cast<unsigned>(bytes / kCopyBytesPerSecond)));
    const Fetch fetch =
        rows ? RowsFetch(rowsOwner_, offer.rowsAddress, rows, bytes, decoder_->channel, answers)
                   .Run()
             : Fetch::kRefused;
    if (fetch == Fetch::kRead) {
      SendMessage(decoder_->channel, kTakenInstruction, nullptr, 0);
      Accept(offer, rows, bytes);
      return;
    }
    if (fetch == Fetch::kBroken || fetch == Fetch::kNoAnswer) {  // its rows are partly given back
      munmap(rows, bytes);
      result_.problem = DecodeProblem::kInconsistent;
      return;
    }
    // The system refuses to let the tool read the decoder's memory (or the
    // address was wrong): what was read is thrown away, and the decoder
    // copies the rows into the shared file, grown to just their size.
    if (rows) {
      munmap(rows, bytes);
    }
    rows = GrowSharedRows(sharedRows_, bytes);
    if (!rows) {
      result_.problem = DecodeProblem::kNoMemory;
      result_.failure = Failure{kNoOutcome, offer.fif, offer.width, offer.height, offer.bpp};
      return;
    }
    const CopyRows copy{bytes};
    SendMessage(decoder_->channel, kCopyRowsInstruction, &copy, sizeof copy);
    ChannelMessage copied;
    const Receipt receipt = ReceiveMessage(
        decoder_->channel,
        SecondsFromNow(DecoderWallSeconds(2 + static_cast<unsigned>(bytes / kCopyBytesPerSecond))),
        &copied);
    // Until it is gone, the decoder could still change the rows.
    EndDecoderProcess(decoder_);
    if (receipt != Receipt::kMessage || copied.kind != kRowsCopiedMessage) {
      munmap(rows, bytes);
      result_.problem =
          receipt == Receipt::kTimedOut ? DecodeProblem::kTimedOut : DecodeProblem::kInconsistent;
      return;
    }
    Accept(offer, rows, bytes);
  }

  void Accept(const Offer& offer, std::uint8_t* rows, std::uint64_t bytes) {
    result_.image = DecodedImage(rows, bytes, offer.width, offer.height, offer.bpp, offer.pitch);
    FIBITMAP* image = result_.image.get();
    if (!image) {
      result_.problem = DecodeProblem::kNoMemory;
      return;
    }
    if (offer.bpp == 8) {
      std::memcpy(FreeImage_GetPalette(image), offer.palette, sizeof offer.palette);
    }
    FreeImage_SetDotsPerMeterX(image, offer.dotsPerMeterX);
    FreeImage_SetDotsPerMeterY(image, offer.dotsPerMeterY);
    result_.failure = Failure{kDecoded, offer.fif, offer.width, offer.height, offer.bpp};
  }

  DecoderProcess* decoder_;
  const pid_t rowsOwner_;
  const InputBytes& input_;
  const std::uint64_t memoryLeft_;
  const SharedRows& sharedRows_;
  FREE_IMAGE_FORMAT allowedFormat_ = FIF_UNKNOWN;
  DeclaredSize declared_;
  Coding coding_ = Coding::kUsual;
  std::uint64_t budget_;
  const Deadline start_;
  Deadline deadline_;
  std::size_t reportedBytes_ = 0;
  DecodeResult result_;
};

}  // namespace

DecodeResult ReceiveDecodedImage(DecoderProcess* decoder, pid_t rowsOwner, const InputBytes& input,
                                 std::uint64_t memoryLeft, const SharedRows& sharedRows) {
  return Conversation(decoder, rowsOwner, input, memoryLeft, sharedRows).Run();
}
