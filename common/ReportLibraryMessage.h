#pragma once

#include <cstdarg>

#include <FreeImage.h>

// Prints one library report on standard output as a framed block that names
// the format concerned. message is plain text, not a format string.
void ReportLibraryMessage(FREE_IMAGE_FORMAT fif, const char* message);

// Sends every report of the image library to report: FreeImage's own, and
// the errors of the libtiff it reads and writes TIFF files with, which would
// otherwise go straight to standard error. libtiff's warnings are dropped.
void RouteLibraryReports(FreeImage_OutputMessageFunction report);

// RouteLibraryReports(ReportLibraryMessage).
void InstallLibraryDiagnostics();

// Reports one error of libtiff's, as a report of the TIFF format, wherever
// reports are routed (the handler RouteLibraryReports installs).
void ReportTiffError(const char* module, const char* format, va_list args);

// Drops every report until ResumeLibraryDiagnostics: for a look at a file
// whose problems a later call reports anyway.
void SilenceLibraryDiagnostics();
void ResumeLibraryDiagnostics();
