#pragma once

#include <cstdarg>

#include <FreeImage.h>

// Prints one library report on standard output as a framed block that names
// the format concerned. message is plain text, not a format string.
void ReportLibraryMessage(FREE_IMAGE_FORMAT fif, const char* message);

// Routes every report of the image library to ReportLibraryMessage: FreeImage's
// own, and the errors of the libtiff it writes TIFF files with, which would
// otherwise go straight to standard error. libtiff's warnings are dropped.
void InstallLibraryDiagnostics();

// Reports one error of libtiff's as a framed block of the TIFF format (the
// handler InstallLibraryDiagnostics installs).
void ReportTiffError(const char* module, const char* format, va_list args);

// Drops every report until InstallLibraryDiagnostics is called again: for a
// look at a file whose problems a later call reports anyway.
void SilenceLibraryDiagnostics();
