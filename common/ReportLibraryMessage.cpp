#include "ReportLibraryMessage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

namespace {

// The library's message hook has no context of its own: where reports go is
// the process's one setting, as the hook itself is.
FreeImage_OutputMessageFunction destination = ReportLibraryMessage;
bool silenced = false;

void Forward(FREE_IMAGE_FORMAT fif, const char* message) {
  if (!silenced) {
    destination(fif, message);
  }
}

// Warnings do not stop the library and the result is still checked.
void IgnoreTiffWarning(const char*, const char*, va_list) {}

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
  Forward(FIF_TIFF, text);
}

std::string FramedReport(FREE_IMAGE_FORMAT fif, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(fif);
  std::string block = "\n*** ";
  block += name ? name : "(null)";
  block += " Format\n";
  for (const char* c = message ? message : "(null)"; *c; ++c) {
    block += *c;
    if (*c == '\n') {
      block += kReportLineIndent;
    }
  }
  return block + " ***\n";
}

void ReportLibraryMessage(FREE_IMAGE_FORMAT fif, const char* message) {
  std::fputs(FramedReport(fif, message).c_str(), stdout);
}

void RouteLibraryReports(FreeImage_OutputMessageFunction report) {
  destination = report;
  FreeImage_SetOutputMessage(Forward);
  TIFFSetErrorHandler(ReportTiffError);
  TIFFSetWarningHandler(IgnoreTiffWarning);
}

void InstallLibraryDiagnostics() { RouteLibraryReports(ReportLibraryMessage); }

void SilenceLibraryDiagnostics() { silenced = true; }

void ResumeLibraryDiagnostics() { silenced = false; }
