/*
 * Turns format names into enum values, side limits and labels, and saves a FreeImage bitmap to an
 * open stdio stream. The library writes through the callbacks here, which share one Output on
 * WriteInLibraryFormat's stack, so the handle is valid only during that save.
 */
#include "LibraryFormats.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "SaveAtomically.h"

namespace {

// The stream the library writes to, and the first write that failed.
struct Output {
  std::FILE* stream;
  int error;
};

unsigned DLL_CALLCONV ReadNothing(void*, unsigned, unsigned, fi_handle) { return 0; }

// After a failed write, later calls return 0 without touching the stream, so the error kept is the
// first one.
unsigned DLL_CALLCONV WriteToStream(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* output = static_cast<Output*>(handle);
  if (output->error != 0) {
    return 0;
  }
  // A short fwrite need not set errno, so a stale value is cleared first; if it is still 0
  // afterwards, EIO keeps error nonzero.
  errno = 0;
  const std::size_t written = std::fwrite(buffer, size, count, output->stream);
  if (written != count) {
    output->error = errno != 0 ? errno : EIO;
  }
  return static_cast<unsigned>(written);
}

int DLL_CALLCONV SeekInStream(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<Output*>(handle)->stream, offset, origin);
}

long DLL_CALLCONV TellInStream(fi_handle handle) {
  return std::ftell(static_cast<Output*>(handle)->stream);
}

struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};

}  // namespace

// The match is exact and case-sensitive: "TIF" and "jpeg" both give nullopt.
std::optional<OutputFormat> ReadOutputFormat(const char* name) {
  if (std::strcmp(name, "tif") == 0) {
    return OutputFormat::kTiff;
  }
  if (std::strcmp(name, "png") == 0) {
    return OutputFormat::kPng;
  }
  if (std::strcmp(name, "jpg") == 0) {
    return OutputFormat::kJpeg;
  }
  if (std::strcmp(name, "webp") == 0) {
    return OutputFormat::kWebp;
  }
  return std::nullopt;
}

unsigned MostSideOf(OutputFormat format) {
  switch (format) {
    case OutputFormat::kJpeg:
      return 65500;
    case OutputFormat::kWebp:
      return 16383;
    default:
      return 2147483647;
  }
}

const char* FormatName(OutputFormat format) {
  switch (format) {
    case OutputFormat::kPng:
      return "PNG";
    case OutputFormat::kJpeg:
      return "JPEG";
    case OutputFormat::kWebp:
      return "WebP";
    default:
      return "TIFF";
  }
}

int WriteInLibraryFormat(FIBITMAP* picture, OutputFormat format, int quality, std::FILE* stream) {
  // PNG is what remains when neither branch below applies, so kTiff would also come out as PNG.
  FREE_IMAGE_FORMAT fif = FIF_PNG;
  int flags = PNG_DEFAULT;
  FIBITMAP* written = picture;
  // Declared outside the branch so that the converted copy outlives the save; picture stays the
  // caller's.
  std::unique_ptr<FIBITMAP, BitmapDeleter> colour;
  if (format == OutputFormat::kJpeg) {
    fif = FIF_JPEG;
    flags = quality | JPEG_OPTIMIZE;
  } else if (format == OutputFormat::kWebp) {
    // The library's WebP writer takes colour pictures only: a grey one is
    // written as colour of the same levels.
    fif = FIF_WEBP;
    flags = quality;
    if (FreeImage_GetBPP(picture) == 8) {
      colour.reset(FreeImage_ConvertTo24Bits(picture));
      if (!colour) {
        return ENOMEM;
      }
      written = colour.get();
    }
  }
  FreeImageIO io{ReadNothing, WriteToStream, SeekInStream, TellInStream};
  Output output{stream, 0};
  const bool saved = FreeImage_SaveToHandle(fif, written, &io, &output, flags) != FALSE;
  // Tested before saved, so a write error wins whatever the library returned.
  if (output.error != 0) {
    return output.error;
  }
  return saved ? 0 : kContentsFailed;
}
