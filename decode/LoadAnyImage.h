#pragma once

#include <optional>

#include "DecodedImage.h"

// Loads the image at path, taking its format from the contents, or from the
// name's extension when the contents say nothing. The file is opened once,
// here; format detection and decoding run in a sandboxed child process
// (DecoderProcess.h), which keeps the decoded rows for the tool to copy out
// as the resize reads them (DecoderRows.h), or, where the system refuses
// that, sends them over the channel into memory of the tool's own
// (ReceivedRows.h).
// A file whose header declares more pixels than it can really hold is
// refused before it is decoded (DecodeBudget.h). An image other than an
// 8-bit or 24-bit standard bitmap is refused ("Unsupported color mode.").
// On any failure prints one line that names the path (after the library's
// own reports) and returns an empty image.
// With kAsDecoded, the image may come while its rows are still decoded
// (JPEG and PNG): a Copy of its rows then waits for them, and the caller must
// call EndReading before it trusts any of them, or prints a line of its own,
// as the decoder may still report, and fail, after the last row.
enum class RowsArrival { kWhole, kAsDecoded };
DecodedImage LoadAnyImage(const char* path, int flags,
                          RowsArrival arrival = RowsArrival::kWhole);

// LoadAnyImage for a caller that converts the picture itself: every kind
// OfferableKind names is taken (1-bit and 4-bit bitmaps with their palettes,
// 32-bit ones, 16 bits a channel), with its transparency table and its
// orientation (DecodedImage::orientation). Anything else is refused as
// LoadAnyImage refuses it.
DecodedImage LoadImageOfAnyKind(const char* path);

// The size of the image at path as the same sandboxed decoder reads it: from
// its header where the library reads one alone (the tool's own reading of the
// header, where it has one, must agree), else from the decoded image. An image
// that LoadAnyImage would refuse for its kind may still have a size here. On
// failure prints what LoadAnyImage prints and returns nullopt.
struct ImageSize {
  unsigned width;
  unsigned height;
  unsigned bpp;
};
std::optional<ImageSize> ReadImageSize(const char* path);

// What a picture is, as the sandboxed decoder reads it: the bitmap of any
// kind that LoadImageOfAnyKind takes, by the library's colour type, or one
// the tool takes in no kind at all.
enum class PictureKind {
  kPalette,  // 1, 4 or 8 bits a pixel, indices into a palette of colours
  kGrey,     // 1, 4 or 8 bits of grey (FIC_MINISBLACK or FIC_MINISWHITE), or 16
  kColour,   // 24 or 32 bits (RGB, or RGB and alpha), or 16 bits a channel of either
  kOther,    // decoded, but of no kind the tool takes
};

// The kind of the picture at path; on any other failure prints what
// LoadAnyImage prints and returns nullopt.
std::optional<PictureKind> ReadPictureKind(const char* path);
