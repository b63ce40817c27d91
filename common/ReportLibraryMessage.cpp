#include "ReportLibraryMessage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

namespace {

// Warnings do not stop the library and the result is still checked.
void IgnoreTiffWarning(const char*, const char*, va_list) {}

void IgnoreFreeImageMessage(FREE_IMAGE_FORMAT, const char*) {}

void ReportFreeImageMessage(FREE_IMAGE_FORMAT fif, const char* message) {
  ReportLibraryMessage(fif, message);
}

}  // namespace

void ReportTiffError(const char* module, const char* format, va_list args) {
  // FreeImage looks up every EXIF tag it knows while reading a TIFF file;
  // each one libtiff lacks is an "error" of this lookup, which only tells the
  // caller that the tag is not there.
  if (module && std::strcmp(module, "TIFFFieldWithTag") == 0) {
    return;
  }
  char text[1024];
  int used = 0;
  if (module) {
    used = std::snprintf(text, sizeof text, "%s: ", module);
    if (used < 0 || used >= static_cast<int>(sizeof text)) {
      used = 0;
    }
  }
  std::vsnprintf(text + used, sizeof text - used, format, args);
  ReportLibraryMessage(FIF_TIFF, text);
}

void ReportLibraryMessage(FREE_IMAGE_FORMAT fif, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(fif);
  std::printf("\n*** ");
  std::printf("%s Format\n", name ? name : "(null)");
  std::fputs(message ? message : "(null)", stdout);
  std::printf(" ***\n");
}

void InstallLibraryDiagnostics() {
  FreeImage_SetOutputMessage(ReportFreeImageMessage);
  TIFFSetErrorHandler(ReportTiffError);
  TIFFSetWarningHandler(IgnoreTiffWarning);
}

void SilenceLibraryDiagnostics() {
  FreeImage_SetOutputMessage(IgnoreFreeImageMessage);
  TIFFSetErrorHandler(IgnoreTiffWarning);
  TIFFSetWarningHandler(IgnoreTiffWarning);
}
