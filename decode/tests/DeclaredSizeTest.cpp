// The tool's own reading of the size a header declares: it agrees with the
// library on the library's own files of every format it reads, and reads
// files cut short and crafted headers without reading past them.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeclaredSize.h"
#include "JpegStreams.h"
#include "ManyScanJpeg.h"
#include "TestBitmaps.h"

namespace {

// Gives the encoded file's bytes, or an empty string when the library does not write this bitmap
// in this format; LibraryFiles relies on that to drop such combinations.
std::string Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif, int flags) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  BYTE* bytes = nullptr;
  DWORD size = 0;
  std::string file;
  if (FreeImage_SaveToMemory(fif, bitmap, memory, flags) &&
      FreeImage_AcquireMemory(memory, &bytes, &size)) {
    // The acquired pointer belongs to the memory stream, so the bytes are copied before the stream
    // is closed. The explicit size keeps the zero bytes that binary formats contain.
    file.assign(reinterpret_cast<const char*>(bytes), size);
  }
  FreeImage_CloseMemory(memory);
  return file;
}

DeclaredSize Read(FREE_IMAGE_FORMAT fif, const std::string& file) {
  return ReadDeclaredSize(fif, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

// A file with the format it was saved as; what names the combination in failure messages.
struct Written {
  std::string what;
  FREE_IMAGE_FORMAT fif;
  std::string file;
};

// The library's files of each format it writes, of several depths and sizes.
std::vector<Written> LibraryFiles() {
  struct Writer {
    FREE_IMAGE_FORMAT fif;
    int flags;
    std::vector<unsigned> depths;
  };
  // Each row is tried at each of its depths and in three sizes: 48 pairs of writer and depth make
  // at most 144 files. A pair the library does not write costs nothing, as its empty file is left
  // out.
  const std::vector<Writer> writers = {
      {FIF_PNG, 0, {1, 4, 8, 24, 32}},
      {FIF_JPEG, 0, {8, 24}},
      {FIF_JPEG, JPEG_PROGRESSIVE, {8, 24}},
      {FIF_JNG, 0, {8, 24, 32}},
      {FIF_GIF, 0, {1, 4, 8}},
      {FIF_BMP, 0, {1, 4, 8, 24, 32}},
      {FIF_TARGA, 0, {8, 24, 32}},
      {FIF_TARGA, TARGA_SAVE_RLE, {8, 24, 32}},
      {FIF_PBMRAW, 0, {1}},
      {FIF_PBM, 0, {1}},
      {FIF_PGMRAW, 0, {8}},
      {FIF_PGM, 0, {8}},
      {FIF_PPMRAW, 0, {24}},
      {FIF_PPM, 0, {24}},
      {FIF_TIFF, 0, {1, 4, 8, 24, 32}},
      {FIF_TIFF, TIFF_JPEG, {24}},
      {FIF_WEBP, 0, {24, 32}},
      {FIF_WEBP, WEBP_LOSSLESS, {24, 32}},
      {FIF_J2K, 0, {8, 24, 32}},
      {FIF_JP2, 0, {8, 24, 32}},
  };
  std::vector<Written> files;
  for (const Writer& writer : writers) {
    for (unsigned depth : writer.depths) {
      // Odd widths exercise row padding, 1 x 3 the smallest rows, and 300 a width that needs more
      // than one byte. Width and height differ in each, so swapping them shows.
      for (const auto& [width, height] :
           {std::pair<unsigned, unsigned>{37, 19}, {1, 3}, {300, 2}}) {
        // Random pictures are made at 8 or 24 bits only; the other depths are converted from the
        // 8-bit one.
        Bitmap picture = MakeRandomBitmap(depth == 24 ? 24 : 8, width, height, depth + width);
        // Clone gives the 8 and 24-bit cases a bitmap of their own, so that picture and converted
        // never hold the same one.
        Bitmap converted(depth == 32  ? FreeImage_ConvertTo32Bits(picture.get())
                         : depth == 4 ? FreeImage_ConvertTo4Bits(picture.get())
                         : depth == 1 ? FreeImage_Threshold(picture.get(), 128)
                                      : FreeImage_Clone(picture.get()));
        const std::string file = Save(converted.get(), writer.fif, writer.flags);
        if (!file.empty()) {
          files.push_back({std::string(FreeImage_GetFormatFromFIF(writer.fif)) + " flags " +
                               std::to_string(writer.flags) + ", " + std::to_string(depth) +
                               " bits, " + std::to_string(width) + " x " + std::to_string(height),
                           writer.fif, file});
        }
      }
    }
  }
  return files;
}

TEST(DeclaredSize, AgreesWithTheLibraryOnItsOwnFiles) {
  const std::vector<Written> files = LibraryFiles();
  // Combinations that fail to save are dropped silently, so this guards against a loop below that
  // passes because it has next to nothing to check.
  ASSERT_GT(files.size(), 100u);
  for (const Written& w : files) {
    // The stream reads w.file's own buffer, which must outlive it. The cast is there because the
    // library's parameter is not const, though loading does not write to the buffer.
    FIMEMORY* memory =
        FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(w.file.data())),
                             static_cast<DWORD>(w.file.size()));
    // The format recognised from the bytes, not the one asked for when saving, goes to both the
    // loader and Read, so both judge the file alike.
    const FREE_IMAGE_FORMAT found = FreeImage_GetFileTypeFromMemory(memory, 0);
    FIBITMAP* image = FreeImage_LoadFromMemory(found, memory, 0);
    // Closed before the null check, so that the continue below leaks no stream.
    FreeImage_CloseMemory(memory);
    if (!image) {
      continue;  // the library cannot read what it wrote (JNG at some depths)
    }
    const DeclaredSize declared = Read(found, w.file);
    EXPECT_EQ(declared.reading, SizeReading::kDeclared) << w.what;
    // A header settles only a range of depths for some formats, so the loaded picture's depth is
    // passed along with its size instead of being compared with a single number.
    EXPECT_TRUE(AgreesWith(declared, FreeImage_GetWidth(image), FreeImage_GetHeight(image),
                           FreeImage_GetBPP(image)))
        << w.what << ": the library reads " << FreeImage_GetWidth(image) << " x "
        << FreeImage_GetHeight(image) << " at " << FreeImage_GetBPP(image) << ", the tool "
        << declared.width << " x " << declared.height << " at " << declared.leastBpp << " to "
        << declared.mostBpp;
    // Reached even after a mismatch, because EXPECT, unlike ASSERT, does not leave the test.
    FreeImage_Unload(image);
  }
}

// Every prefix of every file: read without a read outside it (the sanitizer
// build checks), and a size read from a prefix is the whole file's.
TEST(DeclaredSize, ReadsFilesCutShortSafely) {
  for (const Written& w : LibraryFiles()) {
    const DeclaredSize whole = Read(w.fif, w.file);
    // Runs from the empty prefix to 399 bytes, or to one byte short of a smaller file, which keeps
    // the number of reads in check.
    for (std::size_t bytes = 0; bytes < w.file.size() && bytes < 400; ++bytes) {
      // A string of its own, so that a read past the cut does not land unnoticed in the rest of
      // the file.
      const std::string prefix = w.file.substr(0, bytes);
      const DeclaredSize part = Read(w.fif, prefix);
      // A prefix may well be refused; what it must not do is declare a different size.
      if (part.reading == SizeReading::kDeclared) {
        EXPECT_EQ(part.width, whole.width) << w.what << ", " << bytes << " bytes";
        EXPECT_EQ(part.height, whole.height) << w.what << ", " << bytes << " bytes";
      }
    }
  }
}

TEST(DeclaredSize, ReadsCraftedHeadersWithoutOverflow) {
  struct Case {
    const char* what;
    FREE_IMAGE_FORMAT fif;
    std::string bytes;
    SizeReading reading;
    // Compared only when the reading is kDeclared; the zeros in the invalid rows are fillers.
    std::uint32_t width, height;
  };
  using std::string;
  const SizeReading invalid = SizeReading::kInvalid;
  const SizeReading declared = SizeReading::kDeclared;
  // Headers with zero bytes are built with an explicit length, since a plain literal would end at
  // its first zero. A changed literal needs its length changed too.
  for (const Case& c : {
           // In the second case x is skipped, then the comment with its 9, so 7 and 8 are the
           // size. In "P5 3 4" no byte follows the 4, so it is refused. The top-down BMP's height
           // is -3, read as 3. The TIFF claiming 0xffff entries holds one, and fails at the
           // second. The BigTIFF's directory is at 16, with a SHORT of 7 and a LONG of 9. The
           // WebP's sides are 0xffffff + 1 each, and 0x7530 is 30000.
           Case{"a PGM of 1 x 67108864", FIF_PGM, "P5\n1 67108864\n255\n", declared, 1, 67108864},
           Case{"PNM numbers after junk and comments", FIF_PGM, "P5x#c 9\n7 y8 255 ", declared, 7,
                8},
           Case{"a PNM width past INT_MAX", FIF_PGM, "P5 2147483648 1 255 ", invalid, 0, 0},
           Case{"a PNM that ends in its height", FIF_PGM, "P5 3 4", invalid, 0, 0},
           Case{"a BMP of height INT_MIN", FIF_BMP,
                string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0\1\0\0\0\0\0\0\x80\1\0\x18\0", 30),
                invalid, 0, 0},
           Case{
               "a BMP stored top down", FIF_BMP,
               string(
                   "BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0\5\0\0\0\xfd\xff\xff\xff\1\0\x18\0\0\0\0\0",
                   34),
               declared, 5, 3},
           Case{"a TIFF whose directory lies past its end", FIF_TIFF,
                string("II*\0\xff\xff\xff\xff", 8), invalid, 0, 0},
           Case{"a TIFF whose entry count runs past its end", FIF_TIFF,
                string("II*\0\x08\0\0\0\xff\xff\0\x01\x03\0\x01\0\0\0\x05\0\0\0", 22), invalid, 0,
                0},
           Case{"a BigTIFF", FIF_TIFF,
                string("II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0"
                       "\0\x01\x03\0\x01\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0"
                       "\x01\x01\x04\0\x01\0\0\0\0\0\0\0\x09\0\0\0\0\0\0\0",
                       64),
                declared, 7, 9},
           Case{"a GIF whose extension runs past its end", FIF_GIF,
                string("GIF89a\1\0\1\0\0\0\0\x21\xf9\xff", 16), invalid, 0, 0},
           Case{"a WebP canvas of 2^24 x 2^24", FIF_WEBP,
                string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff", 30),
                declared, 1u << 24, 1u << 24},
           Case{"a J2K whose picture starts past its grid", FIF_J2K,
                string("\xff\x4f\xff\x51\0\x29\0\0\0\0\0\x10\0\0\0\x10\0\0\0\x10\0\0\0\0", 24) +
                    string(16, '\0') + string("\0\x01\x07\x01\x01", 5),
                invalid, 0, 0},
           Case{"a J2K of 30000 x 30000 in 3 components", FIF_J2K,
                string("\xff\x4f\xff\x51\0\x2f\0\0\0\0\x75\x30\0\0\x75\x30", 16) +
                    string(24, '\0') + string("\0\x03\x07\x01\x01\x07\x01\x01\x07\x01\x01", 11),
                declared, 30000, 30000},
           Case{"a JPEG whose lines follow its first scan", FIF_JPEG,
                string("\xff\xd8\xff\xc0\0\x0b\x08\0\0\0\x10\x01\x01\x11\0", 15), invalid, 0, 0},
           Case{"a PNG of width 2^31", FIF_PNG,
                string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\x80\0\0\0\0\0\0\1\x08\x02\0\0\0", 29),
                invalid, 0, 0},
       }) {
    const DeclaredSize size = Read(c.fif, c.bytes);
    EXPECT_EQ(size.reading, c.reading) << c.what;
    if (c.reading == declared) {
      EXPECT_EQ(size.width, c.width) << c.what;
      EXPECT_EQ(size.height, c.height) << c.what;
    }
  }
}

}  // namespace
