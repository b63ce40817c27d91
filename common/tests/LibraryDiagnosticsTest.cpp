#include <string>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "ReportLibraryMessage.h"
#include "ShowControlCharacters.h"

namespace {

TEST(ReportLibraryMessage, FramesEachReportWithTheFormatName) {
  testing::internal::CaptureStdout();
  ReportLibraryMessage(FIF_PNG, "100% broken: %s %n");
  ReportLibraryMessage(static_cast<FREE_IMAGE_FORMAT>(9999), "no such format");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n*** PNG Format\n100% broken: %s %n ***\n"
                                                    "\n*** (null) Format\nno such format ***\n");
}

// A report's later lines are indented, so that none looks like a line of the
// tool's own.
TEST(ReportLibraryMessage, IndentsEveryLineAfterTheFirst) {
  EXPECT_EQ(FramedReport(FIF_PNG, "first\nFile \"x.png\" not found.\n"),
            "\n*** PNG Format\nfirst\n    File \"x.png\" not found.\n     ***\n");
  EXPECT_EQ(FramedReport(FIF_PNG, ""), "\n*** PNG Format\n ***\n");
}

TEST(ShowControlCharacters, EscapesC0AndC1InEveryForm) {
  struct Case {
    std::string text, shown;
  };
  for (bool utf8Terminal : {false, true}) {
    for (const Case& c : {
             Case{"plain \\ text\n", "plain \\ text\n"},
             Case{std::string("\x1b[2J\x07\x7f\r\0", 8), "\\x1b[2J\\x07\\x7f\\x0d\\x00"},
             // A lone C1 byte, as an 8-bit terminal reads it (0x9b: CSI).
             Case{"\x9b"
                  "2J \x80",
                  "\\x9b2J \\x80"},
             // U+009B in UTF-8, and overlong, which no decoder should take.
             Case{"\xc2\x9b"
                  "2J \xe0\x82\x9b",
                  "\\xc2\\x9b2J \xe0\\x82\\x9b"},
             // A UTF-8 character with no byte from 0x80 to 0x9f (U+00E9).
             Case{"caf\xc3\xa9", "caf\xc3\xa9"},
             // Bytes of another 8-bit encoding (Latin-1 \xe9) stay.
             Case{"caf\xe9", "caf\xe9"},
         }) {
      EXPECT_EQ(ShowControlCharacters(c.text, utf8Terminal), c.shown) << c.text;
    }
  }
}

// A UTF-8 character holding a byte from 0x80 to 0x9f (U+015B, U+20AC) is
// C1 to an 8-bit terminal, and a letter to a UTF-8 one.
TEST(ShowControlCharacters, EscapesUtf8HoldingC1BytesOnlyForAn8BitTerminal) {
  const std::string name = "\xc5\x9bnieg \xe2\x82\xac";
  EXPECT_EQ(ShowControlCharacters(name, false), "\\xc5\\x9bnieg \\xe2\\x82\\xac");
  EXPECT_EQ(ShowControlCharacters(name, true), name);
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
