#include <string>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "ReportLibraryMessage.h"

namespace {

TEST(ReportLibraryMessage, FramesEachReportWithTheFormatName) {
  testing::internal::CaptureStdout();
  ReportLibraryMessage(FIF_PNG, "100% broken: %s %n");
  ReportLibraryMessage(static_cast<FREE_IMAGE_FORMAT>(9999), "no such format");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n*** PNG Format\n100% broken: %s %n ***\n"
            "\n*** (null) Format\nno such format ***\n");
}

TEST(ReportLibraryMessage, TakesLibtiffErrorsButNotItsWarnings) {
  InstallLibraryDiagnostics();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  TIFFError("TIFFWriteDirectoryTagData", "IO error writing tag %s.", "data");
  TIFFWarning("TIFFReadDirectory", "Unknown field with tag %d", 700);
  TIFFError("TIFFFieldWithTag", "Internal error, unknown tag 0x%x", 0x829a);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n*** TIFF Format\nTIFFWriteDirectoryTagData: IO error writing tag data. ***\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
