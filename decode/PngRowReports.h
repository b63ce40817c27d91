#pragma once

#include <cstdint>

#include <FreeImage.h>

#include "DecoderChannel.h"
#include "RowsAsDecoded.h"

// The library's PNG loader reads the picture with libpng's png_read_image
// straight into its bitmap, top row first, so each row is final once libpng
// has written it. This program defines png_read_info, png_read_image and
// FreeImage_AllocateHeaderT (with which the loader makes its bitmap); the
// library's calls bind to these, and each calls the library's own. Only
// while this thread watches a load (in the decoder process) do they tell
// the rows of a non-interlaced 8-bit or 24-bit standard bitmap as libpng
// writes them (RowsAsDecoded.h); everywhere else they do nothing more.

struct PngRowWatch {
  DecoderChannel channel;
  bool started = false;  // kRowsStartMessage was sent: the rows were told
  RowsReport report;
  // What the load being watched has made so far.
  void* png = nullptr;
  void* info = nullptr;
  FIBITMAP* bitmap = nullptr;
  std::uint32_t rowsDone = 0;
  std::uint32_t step = 1;  // rows between reports
  // The pixels of the bitmap the load made (calloc): the library does not
  // free them, the watcher does, once it has unloaded the bitmap.
  void* ownedRows = nullptr;
};

// Watches the library's loads on this thread until StopWatchingPngRows.
void WatchPngRows(PngRowWatch* watch);
void StopWatchingPngRows();
