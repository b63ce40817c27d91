#pragma once

#include <cstdint>
#include <string>

#include <FreeImage.h>

// What the decoder process and the tool say to each other (over
// DecoderChannel.h). All fields are plain integers in host order; the tool
// checks every one before it acts on it.

// From the decoder, in this order, each at most once but reports:
enum DecoderMessageKind : std::uint8_t {
  kReportMessage = 1,    // a library report: a ReportHeader, then its text
  kFormatMessage,        // the format is found: a FormatFound
  kAnnouncementMessage,  // the header is read: an Announcement (all zeros if it tells nothing)
  kOfferMessage,         // decoded: an Offer; the decoder then waits for an instruction
  kFailureMessage,       // no image: a Failure; the decoder then ends
  kRowsMessage,          // the next bytes of the rows, in order (after kCopyRowsInstruction)
  kRowsStartMessage,     // the rows are about to be decoded into the bitmap an Offer describes,
                         // top row first; kRowsFinalMessages follow, then that same Offer (every
                         // row final) or a Failure
  kRowsFinalMessage,     // a RowsFinal: how many rows from the picture's top are final now
};

// From the tool, in answer to an Offer, while the decoder waits to be ended:
enum ToolInstructionKind : std::uint8_t {
  kCopyRowsInstruction = 1,  // send the rows, all CopyRows of them, in kRowsMessages
  kGiveBackRowsInstruction,  // the tool is done with these rows (a RowsGivenBack): give their pages
                             // back, with no answer; also while the rows are decoded
  kPaceRowsInstruction,      // after kRowsStartMessage, a RowsAhead: decode no further ahead of the
                             // rows given back than that, waiting for give-backs meanwhile
};

struct ReportHeader {
  std::int32_t fif;
};

struct FormatFound {
  std::int32_t fif;
};

// The size the header declares.
struct Announcement {
  std::int32_t fif;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bpp;
};

// A decoded bitmap (8-bit or 24-bit, or any OfferableKind when asked), its
// rows at rowsAddress in the decoder's memory: pitch bytes each, the bottom
// line first. The palette holds the first 2^bpp entries of one of 8 bits or
// fewer; transparency the alpha of the first transparencyCount entries;
// orientation the Exif Orientation the library read (1 to 8), or 0.
struct Offer {
  std::int32_t fif;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bpp;
  std::uint32_t pitch;
  std::uint32_t dotsPerMeterX;
  std::uint32_t dotsPerMeterY;
  std::uint32_t reserved;
  std::uint64_t rowsAddress;
  RGBQUAD palette[256];
  std::uint32_t imageType;  // FREE_IMAGE_TYPE
  std::uint32_t orientation;
  std::uint32_t transparencyCount;
  std::uint8_t transparency[256];
};

struct CopyRows {
  std::uint64_t bytes;
};

// How many rows from the picture's top are final: only ever more, never
// more than the height.
struct RowsFinal {
  std::uint32_t fromTop;
};

// The most bytes of final rows, counted from the top, that the decoder may
// hold beyond the rows given back (the lowest RowsGivenBack offset it has
// been told, counted from the end of the rows).
struct RowsAhead {
  std::uint64_t bytes;
};

// Bytes of the offered rows the tool is done with, from offset on (counted
// from rowsAddress).
struct RowsGivenBack {
  std::uint64_t offset;
  std::uint64_t bytes;
};

// Why there is no image.
enum DecodeOutcome : std::uint32_t {
  kNoOutcome = 0,       // the decoder ended, or broke off, before it said
  kDecoded,             // the tool has the image
  kUnknownFormat,       // neither the contents nor the extension give a readable format
  kLoadFailed,          // the library could not decode it
  kOutOfMemory,         // decoding needed more memory than the file may take
  kUnsupportedKind,     // decoded, but not an 8-bit or 24-bit standard bitmap
  kDeclaresTooMuch,     // the header declares more pixels than the file may hold
  kRowTooLong,          // a row of the image needs 2^32 bits or more
  kTooManyScans,        // a JPEG of more scans than any real one has
  kEmbedsTooManyScans,  // a JPEG of as many inside the file (a thumbnail, a JNG's picture)
  kNoThread,            // the library could not start the thread it decodes with
};

struct Failure {
  std::uint32_t outcome;
  std::int32_t fif;
  std::uint32_t width;  // for kDeclaresTooMuch and kRowTooLong
  std::uint32_t height;
  std::uint32_t bpp;
};

// The payload of a kReportMessage: the header, then the text (cut to what
// one message may carry).
std::string ReportPayload(FREE_IMAGE_FORMAT fif, const char* text);

// The offer of image, decoded as format fif: its size, layout, resolution,
// palette and where its rows lie.
Offer OfferOf(FREE_IMAGE_FORMAT fif, FIBITMAP* image);

// A format code as the decoder sent it, as the library's enum: FIF_UNKNOWN
// for a code the library has no format for (an enum may hold no other).
FREE_IMAGE_FORMAT FormatFromWire(std::int32_t fif);
