#include "PngRowReports.h"

#include <cstdlib>

#include <dlfcn.h>

#include "BitmapLayout.h"
#include "DecodeImage.h"

// The library's own, which its header does not declare: a bitmap whose
// pixels are ext_bits, which it neither zeroes nor frees.
extern "C" FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeaderForBits(
    BYTE* bits, unsigned pitch, FREE_IMAGE_TYPE type, int width, int height, int bpp,
    unsigned redMask, unsigned greenMask, unsigned blueMask);

// libpng's types, opaque here: the program needs no libpng headers of its
// own.
extern "C" {
struct png_struct_def;
struct png_info_def;
}

namespace {

using ReadInfo = void (*)(png_struct_def*, png_info_def*);
using ReadImage = void (*)(png_struct_def*, unsigned char**);
using RowDone = void (*)(png_struct_def*, std::uint32_t, int);
using SetReadStatus = void (*)(png_struct_def*, RowDone);
using GetByte = unsigned char (*)(const png_struct_def*, const png_info_def*);
using GetSize = std::uint32_t (*)(const png_struct_def*, const png_info_def*);
using AllocateHeader = FIBITMAP* (*)(BOOL, FREE_IMAGE_TYPE, int, int, int, unsigned, unsigned,
                                     unsigned);

// The definition that this program's own hides: libpng's, of the version
// the library was linked against, else any.
template <typename Function>
Function Next(const char* name, const char* version) {
  void* found = version ? dlvsym(RTLD_NEXT, name, version) : nullptr;
  if (!found) {
    found = dlsym(RTLD_NEXT, name);
  }
  if (!found) {
    std::abort();  // the library calls it, so it is there
  }
  return reinterpret_cast<Function>(found);
}

constexpr char kPng[] = "PNG16_0";

ReadInfo LibraryReadInfo() {
  static const ReadInfo function = Next<ReadInfo>("png_read_info", kPng);
  return function;
}

ReadImage LibraryReadImage() {
  static const ReadImage function = Next<ReadImage>("png_read_image", kPng);
  return function;
}

SetReadStatus LibrarySetReadStatus() {
  static const SetReadStatus function = Next<SetReadStatus>("png_set_read_status_fn", kPng);
  return function;
}

AllocateHeader LibraryAllocateHeader() {
  static const AllocateHeader function = Next<AllocateHeader>("FreeImage_AllocateHeaderT", nullptr);
  return function;
}

// The most reports of rows a picture, besides the last.
constexpr std::uint32_t kMostRowReports = 256;

thread_local PngRowWatch* watched = nullptr;

// Whether libpng is about to write, through rows, the rows of the bitmap
// the watched load made, a picture the decoder offers as the library gives
// it, and writes each row once and in order (not interlaced).
bool WritesTheOfferedRows(const PngRowWatch& watch, png_struct_def* png, unsigned char** rows) {
  FIBITMAP* bitmap = watch.bitmap;
  if (watch.png != png || !watch.info || !bitmap || !FreeImage_HasPixels(bitmap) ||
      !IsResizable(bitmap) || !FreeImage_GetBits(bitmap)) {
    return false;
  }
  const auto* info = static_cast<png_info_def*>(watch.info);
  static const GetByte interlace = Next<GetByte>("png_get_interlace_type", kPng);
  static const GetSize width = Next<GetSize>("png_get_image_width", kPng);
  static const GetSize height = Next<GetSize>("png_get_image_height", kPng);
  const unsigned rowsTall = FreeImage_GetHeight(bitmap);
  if (interlace(png, info) != 0 || width(png, info) != FreeImage_GetWidth(bitmap) ||
      height(png, info) != rowsTall || rowsTall == 0 ||
      RowBytes(FreeImage_GetWidth(bitmap), FreeImage_GetBPP(bitmap)) !=
          FreeImage_GetPitch(bitmap)) {
    return false;
  }
  for (unsigned line = 0; line < rowsTall; ++line) {
    if (rows[rowsTall - 1 - line] != FreeImage_GetScanLine(bitmap, static_cast<int>(line))) {
      return false;
    }
  }
  return true;
}

// libpng's read-status callback, after each row it has written.
void OnRowDone(png_struct_def*, std::uint32_t, int) {
  PngRowWatch* watch = watched;
  if (!watch || !watch->started) {
    return;
  }
  ++watch->rowsDone;
  if (watch->rowsDone - watch->report.fromTop >= watch->step ||
      watch->rowsDone == watch->report.height) {
    ReportRowsFinal(&watch->report, watch->rowsDone);
  }
}

// The library zeroes a bitmap's pixels as it makes it, which makes every page
// of them resident before the first row is read; rows from calloc are as
// zero, but a large block comes fresh from the system, whose pages become
// resident only as libpng writes them, and so only a window of them while
// the tool takes the rows as they come. The bitmap is the library's in all
// else (the library's own header, on these rows). nullptr where it is not
// a bitmap the decoder offers, or the rows cannot be had.
FIBITMAP* BitmapOnFreshRows(PngRowWatch* watch, FREE_IMAGE_TYPE type, int width, int height,
                            int bpp, unsigned redMask, unsigned greenMask, unsigned blueMask) {
  if (type != FIT_BITMAP || (bpp != 8 && bpp != 24) || width <= 0 || height <= 0) {
    return nullptr;
  }
  const std::uint64_t pitch = RowBytes(static_cast<std::uint64_t>(width), bpp);
  if (pitch == 0 || pitch > UINT32_MAX) {
    return nullptr;
  }
  void* rows = std::calloc(static_cast<std::size_t>(height), static_cast<std::size_t>(pitch));
  if (!rows) {
    return nullptr;
  }
  FIBITMAP* bitmap =
      FreeImage_AllocateHeaderForBits(static_cast<BYTE*>(rows), static_cast<unsigned>(pitch), type,
                                      width, height, bpp, redMask, greenMask, blueMask);
  if (!bitmap) {
    std::free(rows);
    return nullptr;
  }
  watch->ownedRows = rows;
  return bitmap;
}

}  // namespace

void WatchPngRows(PngRowWatch* watch) { watched = watch; }

void StopWatchingPngRows() { watched = nullptr; }

// The definitions the library's calls bind to. libpng's errors leave them
// by longjmp, so they hold nothing that needs destroying.
extern "C" {

void png_read_info(png_struct_def* png, png_info_def* info) {
  LibraryReadInfo()(png, info);
  if (PngRowWatch* watch = watched) {
    watch->png = png;
    watch->info = info;
  }
}

void png_read_image(png_struct_def* png, unsigned char** rows) {
  PngRowWatch* watch = watched;
  if (watch && !watch->started && WritesTheOfferedRows(*watch, png, rows)) {
    watch->report = StartRowsReport(watch->channel, OfferOf(FIF_PNG, watch->bitmap));
    watch->started = true;
    watch->rowsDone = 0;
    watch->step = static_cast<std::uint32_t>(
        (std::uint64_t{watch->report.height} + kMostRowReports - 1) / kMostRowReports);
    LibrarySetReadStatus()(png, OnRowDone);
  }
  LibraryReadImage()(png, rows);
  if (watch && watch->started) {
    LibrarySetReadStatus()(png, nullptr);
    ReportRowsFinal(&watch->report, watch->report.height);
  }
}

FIBITMAP* FreeImage_AllocateHeaderT(BOOL headerOnly, FREE_IMAGE_TYPE type, int width, int height,
                                    int bpp, unsigned redMask, unsigned greenMask,
                                    unsigned blueMask) {
  FIBITMAP* bitmap = nullptr;
  if (PngRowWatch* watch = watched; watch && !headerOnly && !watch->ownedRows) {
    bitmap = BitmapOnFreshRows(watch, type, width, height, bpp, redMask, greenMask, blueMask);
  }
  if (!bitmap) {
    bitmap =
        LibraryAllocateHeader()(headerOnly, type, width, height, bpp, redMask, greenMask, blueMask);
  }
  if (PngRowWatch* watch = watched) {
    watch->bitmap = bitmap;
  }
  return bitmap;
}
}
