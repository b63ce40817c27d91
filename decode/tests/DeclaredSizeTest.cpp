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

// Returns an empty string when the library refuses the bitmap at this depth, size or flags, so
// callers test for empty rather than for an error. The acquired bytes belong to the memory stream,
// so they are copied into file before the stream closes; after that the pointer dangles. The
// bitmap stays the caller's.
std::string Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif, int flags) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  BYTE* bytes = nullptr;
  DWORD size = 0;
  std::string file;
  if (FreeImage_SaveToMemory(fif, bitmap, memory, flags) &&
      FreeImage_AcquireMemory(memory, &bytes, &size)) {
    file.assign(reinterpret_cast<const char*>(bytes), size);
  }
  FreeImage_CloseMemory(memory);
  return file;
}

// The size passed is exactly the string's, NUL bytes included, so a prefix or a crafted string is
// read as a file of that length.
DeclaredSize Read(FREE_IMAGE_FORMAT fif, const std::string& file) {
  return ReadDeclaredSize(fif, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

// what labels failures, since one loop runs over all files. fif is the format the writer was asked
// for, which need not be the one the library later finds in the bytes.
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
  // The depth lists give 48 combinations of format, flags and depth, so 144 files at three sizes
  // each. Those the library will not write drop out below.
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
      // 300 does not fit in one byte (0x12c), so a reader that takes only the low byte of a width
      // would get 44. 37 and 1 leave rows that end within a byte at 1 bit a pixel.
      for (const auto& [width, height] :
           {std::pair<unsigned, unsigned>{37, 19}, {1, 3}, {300, 2}}) {
        Bitmap picture = MakeRandomBitmap(depth == 24 ? 24 : 8, width, height, depth + width);
        // Each branch makes a new bitmap, even when no conversion is needed, so picture and
        // converted never hold the same handle. The depths 1, 4 and 32 all start from an 8-bit
        // picture.
        Bitmap converted(depth == 32  ? FreeImage_ConvertTo32Bits(picture.get())
                         : depth == 4 ? FreeImage_ConvertTo4Bits(picture.get())
                         : depth == 1 ? FreeImage_Threshold(picture.get(), 128)
                                      : FreeImage_Clone(picture.get()));
        const std::string file = Save(converted.get(), writer.fif, writer.flags);
        // A combination the library does not write is no failure here; the count asserted in the
        // first test keeps too many from vanishing unnoticed.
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
  // Without this, a writer that failed everywhere would leave nothing to compare and the test
  // would pass. Of the 144 combinations at most 43 may drop out.
  ASSERT_GT(files.size(), 100u);
  for (const Written& w : files) {
    // The stream wraps the string's own bytes, so w.file must outlive it. The cast only suits the
    // library's signature: loading does not write to the buffer.
    FIMEMORY* memory =
        FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(w.file.data())),
                             static_cast<DWORD>(w.file.size()));
    // The format comes from the bytes, as for a file of unknown kind, and the same one goes to
    // both the library and the tool, so that the two readings compare.
    const FREE_IMAGE_FORMAT found = FreeImage_GetFileTypeFromMemory(memory, 0);
    FIBITMAP* image = FreeImage_LoadFromMemory(found, memory, 0);
    FreeImage_CloseMemory(memory);
    if (!image) {
      continue;  // the library cannot read what it wrote (JNG at some depths)
    }
    const DeclaredSize declared = Read(found, w.file);
    // These checks are EXPECT and not ASSERT: a failing ASSERT would return from the test before
    // the image below is unloaded.
    EXPECT_EQ(declared.reading, SizeReading::kDeclared) << w.what;
    EXPECT_TRUE(AgreesWith(declared, FreeImage_GetWidth(image), FreeImage_GetHeight(image),
                           FreeImage_GetBPP(image)))
        << w.what << ": the library reads " << FreeImage_GetWidth(image) << " x "
        << FreeImage_GetHeight(image) << " at " << FreeImage_GetBPP(image) << ", the tool "
        << declared.width << " x " << declared.height << " at " << declared.leastBpp << " to "
        << declared.mostBpp;
    FreeImage_Unload(image);
  }
}

// Every prefix of every file: read without a read outside it (the sanitizer
// build checks), and a size read from a prefix is the whole file's.
TEST(DeclaredSize, ReadsFilesCutShortSafely) {
  for (const Written& w : LibraryFiles()) {
    const DeclaredSize whole = Read(w.fif, w.file);
    // Lengths run from 0 up to one byte short of the file, and no further than 399. A file of 60
    // bytes is cut at 0 to 59.
    for (std::size_t bytes = 0; bytes < w.file.size() && bytes < 400; ++bytes) {
      // The prefix is a string of its own, not a shorter size over w.file: there, a read past the
      // cut would land on the file's real bytes and go unnoticed.
      const std::string prefix = w.file.substr(0, bytes);
      const DeclaredSize part = Read(w.fif, prefix);
      // A prefix may well be invalid, but it must not give a wrong size. Take a PGM starting "P5",
      // 37 19 and 255: cut after "37 1", its height would read as 1, but ReadNumber refuses a
      // number with no byte after it.
      if (part.reading == SizeReading::kDeclared) {
        EXPECT_EQ(part.width, whole.width) << w.what << ", " << bytes << " bytes";
        EXPECT_EQ(part.height, whole.height) << w.what << ", " << bytes << " bytes";
      }
    }
  }
}

TEST(DeclaredSize, ReadsCraftedHeadersWithoutOverflow) {
  // width and height count only when reading is kDeclared; the invalid cases put 0 there.
  struct Case {
    const char* what;
    FREE_IMAGE_FORMAT fif;
    std::string bytes;
    SizeReading reading;
    std::uint32_t width, height;
  };
  using std::string;
  // Cases with NUL bytes give the string's length by hand, since a plain literal would end at its
  // first NUL: the TIFF of 8 bytes would shrink to "II*". Change the length together with the
  // bytes.
  const SizeReading invalid = SizeReading::kInvalid;
  const SizeReading declared = SizeReading::kDeclared;
  // Some traces: in the PGM with junk, 'x' is skipped and '#' takes the 9 with it to the line's
  // end, which leaves 7, 8 and 255. The 22-byte TIFF claims 65535 entries but holds one, so the
  // second, at byte 22, fails. The BigTIFF has its directory at 16, an 8-byte count and two
  // entries of 20 bytes, 64 in all. The lossless WebP stores width - 1 and height - 1 as 14 set
  // bits each, hence 16384.
  for (const Case& c : {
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
           Case{"a WebP canvas of 2^24 x 2^24 around a lossless picture of 2^14 x 2^14", FIF_WEBP,
                string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff"
                       "VP8L\x05\0\0\0\x2f\xff\xff\xff\x0f",
                       43),
                declared, 1u << 14, 1u << 14},
           Case{"a WebP canvas of 2^24 x 2^24 without a picture", FIF_WEBP,
                string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff", 30),
                invalid, 0, 0},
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

// A TIFF's first directory entry of tag tag, as the library writes its files
// (little-endian, the directory's offset at 4); npos when there is none.
std::size_t TiffEntry(const std::string& tiff, std::uint16_t tag) {
  // Goes from the highest byte down, so 0a 01 gives 1, then 1 * 256 + 10 = 266. The cast to an
  // unsigned byte matters: a negative char would set all the higher bits. Nothing checks the
  // index, so tiff must be a whole classic TIFF.
  auto read = [&tiff](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      value = value << 8 | static_cast<std::uint8_t>(tiff[at + i]);
    }
    return value;
  };
  // The directory is a 2-byte count, then entries of 12 bytes: entry 3 starts at directory + 38.
  // The result is the offset of the tag itself, which is where WithTiffEntry writes.
  const std::size_t directory = read(4, 4);
  for (std::size_t entry = 0; entry < read(directory, 2); ++entry) {
    const std::size_t at = directory + 2 + 12 * entry;
    if (read(at, 2) == tag) {
      return at;
    }
  }
  return std::string::npos;
}

// The file with the 12 bytes of a TIFF entry at at replaced: tag, type,
// count and value, little-endian.
std::string WithTiffEntry(std::string tiff, std::size_t at, std::uint16_t tag, std::uint16_t type,
                          std::uint32_t count, std::uint32_t value) {
  // A value shorter than 4 bytes stands in the first bytes of its field, so writing it as a
  // little-endian number suits BYTE, SHORT and LONG alike: 37 becomes 25 00 00 00.
  const std::uint8_t entry[12] = {
      static_cast<std::uint8_t>(tag),         static_cast<std::uint8_t>(tag >> 8),
      static_cast<std::uint8_t>(type),        static_cast<std::uint8_t>(type >> 8),
      static_cast<std::uint8_t>(count),       static_cast<std::uint8_t>(count >> 8),
      static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24),
      static_cast<std::uint8_t>(value),       static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  // The new entry has the old one's length, so no offset elsewhere in the file moves. at must be a
  // found entry: with npos, replace throws. tiff is a copy, so one original serves many cases.
  tiff.replace(at, 12, reinterpret_cast<const char*>(entry), 12);
  return tiff;
}

// For the fields of PNG-like chunks: 400 gives 00 00 01 90. The braces list the characters, so
// zero bytes are kept and the result is 4 long.
std::string Big32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// For RIFF lengths: 400 gives 90 01 00 00.
std::string Little32(std::uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
          static_cast<char>(value >> 24)};
}

// A RIFF chunk: its type, length and data, padded to an even length.
std::string Chunk(const std::string& type, const std::string& data) {
  // The length leaves out the padding byte, as RIFF requires: 5 bytes of data give a length of 5
  // but a chunk of 14 bytes. ReadFirstBitstream adds length & 1 to step over it.
  return type + Little32(static_cast<std::uint32_t>(data.size())) + data +
         (data.size() % 2 != 0 ? std::string(1, '\0') : std::string());
}

// An animated WebP of one frame whose ANMF chunk says width x height, around
// the bitstream chunk of a still WebP of the library's (VP8 or VP8L, after
// its 12-byte RIFF header).
std::string AnimatedWebp(const std::string& still, std::uint32_t width, std::uint32_t height) {
  // The low three bytes come first in little-endian order, so cutting the fourth loses nothing
  // below 2^24.
  auto little24 = [](std::uint32_t value) { return Little32(value).substr(0, 3); };
  // WebP stores canvas and frame sizes less one: 400 x 300 is written as 399 and 299. The same six
  // bytes serve the canvas and the frame, so both contradict the bitstream alike.
  const std::string canvas = little24(width - 1) + little24(height - 1);
  // The ANMF data starts with 6 bytes of offset, 6 of size and 4 more, the 16 that
  // ReadFirstBitstream skips before it looks for the bitstream chunk.
  const std::string body =
      Chunk("VP8X", std::string("\x02\0\0\0", 4) + canvas) + Chunk("ANIM", std::string(6, '\0')) +
      Chunk("ANMF",
            std::string(6, '\0') + canvas + std::string("\x64\0\0\0", 4) + still.substr(12));
  // The RIFF length counts what follows it, so the 4 bytes of "WEBP" are added to the body.
  return "RIFF" + Little32(static_cast<std::uint32_t>(body.size() + 4)) + "WEBP" + body;
}

// The library's own files, changed the ways real files differ from what a
// careless reading of their headers expects: the tool reads each as the
// library does, and where the library decodes it, that picture lies within
// the reading.
TEST(DeclaredSize, ReadsHeadersAsTheLibraryDoes) {
  Bitmap colour = MakeRandomBitmap(24, 37, 19, 3);
  const std::string jpeg = Save(colour.get(), FIF_JPEG, 0);
  const std::string tiff = Save(colour.get(), FIF_TIFF, 0);
  // The library's JPEG 2000 writer takes no picture this small.
  Bitmap larger = MakeRandomBitmap(24, 100, 70, 3);
  const std::string j2k = Save(larger.get(), FIF_J2K, 0);
  const std::string webp = Save(colour.get(), FIF_WEBP, WEBP_LOSSLESS);
  const std::string jng = Save(colour.get(), FIF_JNG, 0);
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(tiff.empty());
  ASSERT_FALSE(j2k.empty());
  ASSERT_FALSE(webp.empty());
  ASSERT_FALSE(jng.empty());
  // Components 1 and 2 subsampled 2 x 2 in SIZ (its components from byte 42).
  std::string subsampled = j2k;
  // Each component takes 3 bytes: its depth, then its horizontal and vertical steps. The steps at
  // bytes 46 and 47, and at 49 and 50, become 2, while component 0 keeps its own.
  for (std::size_t component : {1, 2}) {
    subsampled[42 + 3 * component + 1] = 2;
    subsampled[42 + 3 * component + 2] = 2;
  }
  std::string jhdr = jng;
  // After the 8-byte signature come the chunk's length and type, so its data starts at 16 with
  // width and height. The JPEG stream inside still holds 37 x 19.
  jhdr.replace(16, 8, Big32(400) + Big32(300));
  // The chunk's checksum, over its type and data.
  jhdr.replace(32, 4, Big32(FreeImage_ZLibCRC32(0, reinterpret_cast<BYTE*>(&jhdr[12]), 4 + 16)));
  // These offsets come from the unchanged file and hold for every case, as each case edits its own
  // copy. The entry of tag 282 is there to be overwritten: it comes after ImageWidth, so it can
  // become a second one.
  const std::size_t photometric = TiffEntry(tiff, 262);
  const std::size_t samples = TiffEntry(tiff, 277);
  const std::size_t resolution = TiffEntry(tiff, 282);
  ASSERT_NE(photometric, std::string::npos);
  ASSERT_NE(samples, std::string::npos);
  ASSERT_NE(resolution, std::string::npos);
  struct Case {
    const char* what;
    FREE_IMAGE_FORMAT fif;
    std::string file;
    std::uint32_t width, height, leastBpp, mostBpp;
    bool decodes;  // by the library
  };
  // In the TIFF cases the most is 32 because 3 samples of 8 bits make 24, below the floor of 32. A
  // Photometric that is ASCII or empty counts as 0, which does not widen the range to 128. The
  // second ImageWidth, 3906, is ignored since the first has been seen.
  for (const Case& c : {
           Case{"a JPEG with a stray marker (FF 6F) after SOI", FIF_JPEG,
                jpeg.substr(0, 2) + "\xff\x6f" + jpeg.substr(2), 37, 19, 24, 24, true},
           Case{"a JPEG 2000 of subsampled colour: its first component, grey", FIF_J2K, subsampled,
                100, 70, 8, 8, false},
           Case{"a TIFF with a second ImageWidth, after its first", FIF_TIFF,
                WithTiffEntry(tiff, resolution, 256, 4, 1, 3906), 37, 19, 1, 32, true},
           Case{"a TIFF with an ASCII Photometric", FIF_TIFF,
                WithTiffEntry(tiff, photometric, 262, 2, 2, '2'), 37, 19, 1, 32, true},
           Case{"a TIFF with a BYTE Photometric", FIF_TIFF,
                WithTiffEntry(tiff, photometric, 262, 1, 1, 2), 37, 19, 1, 32, true},
           Case{"a TIFF with a Photometric of no values", FIF_TIFF,
                WithTiffEntry(tiff, photometric, 262, 3, 0, 0), 37, 19, 1, 32, true},
           Case{"a TIFF with a BYTE SamplesPerPixel", FIF_TIFF,
                WithTiffEntry(tiff, samples, 277, 1, 1, 3), 37, 19, 1, 32, true},
           Case{"a WebP whose frame says more than its bitstream", FIF_WEBP,
                AnimatedWebp(webp, 400, 300), 37, 19, 24, 32, true},
           Case{"a WebP whose frame says less than its bitstream", FIF_WEBP,
                AnimatedWebp(webp, 20, 15), 37, 19, 24, 32, true},
           Case{"a JNG whose JHDR says more than its JPEG stream", FIF_JNG, jhdr, 37, 19, 24, 32,
                true},
       }) {
    const DeclaredSize size = Read(c.fif, c.file);
    // Stops the test here, as the sizes below mean nothing without a declared reading.
    ASSERT_EQ(size.reading, SizeReading::kDeclared) << c.what;
    EXPECT_EQ(size.width, c.width) << c.what;
    EXPECT_EQ(size.height, c.height) << c.what;
    EXPECT_EQ(size.leastBpp, c.leastBpp) << c.what;
    EXPECT_EQ(size.mostBpp, c.mostBpp) << c.what;
    // Such a case checks the tool's reading alone, against the figures in the table.
    if (!c.decodes) {
      continue;
    }
    FIMEMORY* memory =
        FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(c.file.data())),
                             static_cast<DWORD>(c.file.size()));
    Bitmap image(FreeImage_LoadFromMemory(c.fif, memory, 0));
    FreeImage_CloseMemory(memory);
    ASSERT_TRUE(image) << c.what << ": the library decodes it";
    // The table's figures were written by hand; this holds the same reading against what the
    // library really decodes.
    EXPECT_TRUE(LiesWithin(size, FreeImage_GetWidth(image.get()), FreeImage_GetHeight(image.get()),
                           FreeImage_GetBPP(image.get())))
        << c.what << ": the library decodes " << FreeImage_GetWidth(image.get()) << " x "
        << FreeImage_GetHeight(image.get()) << " at " << FreeImage_GetBPP(image.get());
  }
}

// A TIFF whose ImageWidth libtiff cannot take (two values, or a negative
// one), or a JPEG 2000 of two components, is read as the library reads it.
TEST(DeclaredSize, ReadsWhatLibtiffAndOpenjpegRefuseOrReduce) {
  Bitmap colour = MakeRandomBitmap(24, 37, 19, 3);
  const std::string tiff = Save(colour.get(), FIF_TIFF, 0);
  const std::size_t width = TiffEntry(tiff, 256);
  ASSERT_NE(width, std::string::npos);
  // Two SHORT values: ImageWidth is not a field of one value a sample, so Number refuses any count
  // but 1, and without a width there is no size.
  EXPECT_EQ(Read(FIF_TIFF, WithTiffEntry(tiff, width, 256, 3, 2, 37)).reading,
            SizeReading::kInvalid);
  // Type 8 is a signed SHORT, and 0xffff has its sign bit 0x8000 set: it is -1, which Number
  // refuses. As an unsigned SHORT it would be 65535.
  EXPECT_EQ(Read(FIF_TIFF, WithTiffEntry(tiff, width, 256, 8, 1, 0xffff)).reading,
            SizeReading::kInvalid);
  // The type alone is no reason to refuse: a BYTE of 37 is one unsigned integer within 32 bits, so
  // it is taken as the width.
  const DeclaredSize byte = Read(FIF_TIFF, WithTiffEntry(tiff, width, 256, 1, 1, 37));
  EXPECT_EQ(byte.width, 37u);
  // Two components of 8 bits: the picture is expected at 8 bits a pixel, but the work at 16, for
  // both components.
  const DeclaredSize two = Read(
      FIF_J2K, std::string("\xff\x4f\xff\x51\0\x2c\0\0\0\0\0\x10\0\0\0\x10\0\0\0\0\0\0\0\0", 24) +
                   std::string(16, '\0') + std::string("\0\x02\x07\x01\x01\x07\x01\x01", 8));
  EXPECT_EQ(two.reading, SizeReading::kDeclared);
  EXPECT_EQ(two.leastBpp, 8u);
  EXPECT_EQ(two.mostBpp, 8u);
  EXPECT_EQ(two.workBpp, 16u);
}

}  // namespace
