#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <sys/types.h>

#include "DecodedImage.h"
#include "DecoderMessages.h"
#include "DecoderProcess.h"
#include "InputBytes.h"

// What the tool made of a decoder's messages.
enum class DecodeProblem {
  kNone,             // failure holds the decoder's outcome (or kDecoded)
  kEnded,            // the decoder ended before it gave an outcome
  kTimedOut,         // it took longer than its image may take
  kInconsistent,     // it said something that cannot be
  kNoMemory,         // the rows it offered fit its budget but not the memory left
  kReportedTooMuch,  // its reports passed kMostReportBytes
};

// The most that the library's reports may print for one file (frames
// included); a decoder that passes it is ended, since it could otherwise
// flood the terminal.
constexpr std::size_t kMostReportBytes = 256u << 10;

struct DecodeResult {
  DecodedImage image;
  Failure failure{};  // its outcome is kDecoded when image holds the image
  DecodeProblem problem = DecodeProblem::kNone;
  FREE_IMAGE_FORMAT fif = FIF_UNKNOWN;  // as far as the tool believes the decoder
  Announcement declared{};              // the size the header declared, once checked; zeros before
  bool rowsInDecoder = false;  // the image's rows are read from the decoder, which must live
  // Where the rows are still being decoded (the image's rows are
  // StreamedRows): the rest of the conversation, which tells those rows how
  // far they are final and returns how the decoding ended (failure.outcome
  // kDecoded when the decoder offered every row as it started them).
  std::function<DecodeResult()> finish;
};

// The tool's side of a decoding: reads the decoder's messages (DecodeImage.h)
// until an outcome, each within the time the image may take, printing the
// library's reports as they come (every control character shown escaped,
// every line after the first indented, up to kMostReportBytes);
// checks what the decoder claims against the budget that the tool itself
// allows for input, and memoryLeft; and takes the rows it offers: left in
// rowsOwner's memory to be read as they are needed (DecoderRows), or, where
// the system refuses that, sent by the decoder over the channel into memory
// of the tool's own, as long as the memory left allows. When the decoder had
// to send them, it is ended before the rows are used; otherwise
// it is left to the caller, and must live while the rows are read. Prints
// nothing after it returns, but with rowsAsDecoded, for a decoder that
// starts to decode its rows into memory the tool can read: then the image's rows are StreamedRows,
// and finish, run on a thread of the caller's while the rows are read, goes
// on printing the library's reports until the decoding ends. With anyKind, the decoder was asked
// for every OfferableKind (DecodeImage.h), and the tool takes each of them.
DecodeResult ReceiveDecodedImage(DecoderProcess* decoder, pid_t rowsOwner, const InputBytes& input,
                                 std::uint64_t memoryLeft, bool anyKind = false,
                                 bool rowsAsDecoded = false);
