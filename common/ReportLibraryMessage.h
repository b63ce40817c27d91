#pragma once

#include <cstdarg>
#include <string>

#include <FreeImage.h>

// Every line of a report after its first begins with this, so that no line
// of a report looks like a line of the tool's own.
constexpr char kReportLineIndent[] = "    ";

// One library report as a framed block that names the format concerned:
// "\n*** PNG Format\n", message, " ***\n". message is plain text, not a
// format string.
std::string FramedReport(FREE_IMAGE_FORMAT fif, const char* message);

// Prints FramedReport(fif, message) on standard output.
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
