#pragma once

#include <cstdint>

#include <sys/types.h>

#include <FreeImage.h>

#include "BitmapLayout.h"

// How the decoder process hands its result to the tool: a region of shared
// memory, mapped by the tool before the decoder starts, that starts with a
// DecodedImageHeader on a page of its own, followed by the pixel rows (pitch
// bytes each, the bottom line first), exactly as the library's bitmap holds
// them. The region is as large as the largest image the decoder may give;
// only the pages written take memory.

// What came of decoding; all but kDecoded carry no rows.
enum DecodeOutcome : std::uint32_t {
  kNoOutcome = 0,     // the decoder ended before it wrote one
  kDecoded,           // an 8-bit or 24-bit bitmap follows the header
  kUnknownFormat,     // neither the contents nor the extension give a readable format
  kLoadFailed,        // the library could not decode it
  kOutOfMemory,       // decoding needed more memory than the file may take
  kUnsupportedKind,   // decoded, but not an 8-bit or 24-bit standard bitmap
  kDeclaresTooMuch,   // the header declares more pixels than the file may hold
  kRowTooLong,        // a row of the image needs 2^32 bits or more
};

struct DecodedImageHeader {
  std::uint32_t outcome;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bpp;
  std::uint32_t pitch;
  std::uint32_t dotsPerMeterX;
  std::uint32_t dotsPerMeterY;
  std::uint32_t reserved;
  std::uint64_t declaredBytes;  // the bitmap the header declares (kDeclaresTooMuch)
  std::uint64_t memoryBudget;   // what the file was allowed to take (kDeclaresTooMuch, kOutOfMemory)
  std::uint64_t rowsAddress;    // where the rows lie in the decoder's memory (FetchDecodedRows)
  RGBQUAD palette[256];
};

struct SharedRegion {
  std::uint8_t* base;
  std::uint64_t size;
};

// Where the rows start in the region.
constexpr std::uint64_t kDecodedRowsOffset = 4096;
static_assert(sizeof(DecodedImageHeader) <= kDecodedRowsOffset, "the header fits its page");

// In the tool: maps a region for an image of up to imageBytes, shared with
// the decoder process it forks. Returns a region of size 0 on failure.
SharedRegion MapSharedRegion(std::uint64_t imageBytes);

// In the decoder, before decoding: makes the region inaccessible until one
// of the writes below, so that a decoder that writes past its own buffers
// meets a fault there, not the result.
void LockRegion(SharedRegion region);

// In the decoder, once the header is read: puts header (its declaredBytes
// the rows' size) in the region and has the tool prepare memory for that
// many rows (PrepareRows) while decoding goes on.
void AnnounceDeclaredRows(SharedRegion region, const DecodedImageHeader& header);

// In the tool: memory of its own for the rows the region's header declares,
// laid out like the region (a header page, then the rows), in huge pages
// where the system allows and mapped at once: an image's worth of page
// faults costs a few hundred of them, not one a page. Size 0 if the
// declared rows do not fit the region or the memory cannot be had.
SharedRegion PrepareRows(SharedRegion region);

// In the decoder: writes the outcome alone, or (for kDecoded) image itself,
// into the region. Returns false when the region cannot hold it. Unless the
// tool fetches the rows itself (FetchDecodedRows), they are copied in here
// and the image's pixel pages handed back to the system as they are, so the
// copy does not double the memory in use; image is unusable afterwards.
void WriteDecodedHeader(SharedRegion region, const DecodedImageHeader& header);
bool WriteDecodedImage(SharedRegion region, FIBITMAP* image);

// In the tool, once the decoder has put a kDecoded header with rowsAddress
// in the region and waits: copies the rows from its memory into *rows
// (prepared by PrepareRows, or made here if that does not fit them), on
// several threads. False when the header does not fit the region or the
// system refuses (the decoder then copies them into the region itself).
bool FetchDecodedRows(SharedRegion region, pid_t decoder, SharedRegion* rows);

// Unmaps the part of the region past what its header says it holds. The
// pages were never written; a memory checker would otherwise scan them all.
void TrimRegion(SharedRegion region);

// In the tool, once the decoder has ended: takes the header (*header gets
// it) and, for kDecoded, returns a bitmap over the rows, those fetched into
// rows if it has a size, else the region's; or no bitmap when any field
// disagrees with the others or with the size of the memory that holds the
// rows. The rows' memory then belongs to the bitmap (release it with
// ReleaseDecodedImage); all else is unmapped.
FIBITMAP* TakeDecodedImage(SharedRegion region, SharedRegion rows, DecodedImageHeader* header);
void ReleaseDecodedImage(FIBITMAP* image);
