// The tool's JPEG row decoder against the library's loader in this process:
// the same bitmap and reports on every kind of JPEG libjpeg writes, on
// crafted and damaged ones, and inside the decoder's seccomp filter; or, up
// front, no claim to the file at all.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "DecoderChannel.h"
#include "DecoderProcess.h"
#include "JpegCarriers.h"
#include "JpegRowComparison.h"
#include "JpegRowDecoder.h"
#include "ManyScanJpeg.h"

namespace {

// What libjpeg is told to write.
struct Encoding {
  // The defaults make a small baseline colour picture with 4:2:0 sampling; each test changes only
  // what it is about.
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  int components = 3;                     // 1, 3 or 4
  J_COLOR_SPACE colourSpace = JCS_YCbCr;  // as stored
  // The chroma components of a YCbCr picture keep a factor of 1, so 2 and 2 mean 4:2:0, 2 and 1
  // mean 4:2:2, 1 and 2 mean 4:4:0, and 4 and 1 mean 4:1:1.
  int lumaAcross = 2, lumaDown = 2;       // sampling of the first component
  bool progressive = false;
  bool arithmetic = false;
  // Rows of coded blocks between restart markers; 0 writes none.
  unsigned restartRows = 0;
  int quality = 85;
  // False leaves the choice to libjpeg, which picks it by the stored colour space.
  bool adobe = false;
  std::uint8_t densityUnit = 1;
  std::uint16_t densityAcross = 72, densityDown = 72;
};

// A picture of smooth gradients and noise, which exercises every coefficient.
std::vector<std::uint8_t> Encode(const Encoding& e) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer, libjpeg allocates the output itself and leaves it to the caller to free.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = e.width;
  info.image_height = e.height;
  info.input_components = e.components;
  // Must be set before jpeg_set_defaults, which reads it to choose the stored colour space.
  info.in_color_space = e.components == 1 ? JCS_GRAYSCALE : e.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, e.colourSpace);
  // TRUE caps the quantisation steps at 255, as baseline needs. At quality 5 the standard tables
  // are scaled by ten, so a step of 99 would become 990.
  jpeg_set_quality(&info, e.quality, TRUE);
  // Set after jpeg_set_colorspace, which writes its own sampling factors into comp_info and would
  // undo these.
  info.comp_info[0].h_samp_factor = e.lumaAcross;
  info.comp_info[0].v_samp_factor = e.lumaDown;
  info.arith_code = e.arithmetic ? TRUE : FALSE;
  info.restart_in_rows = static_cast<int>(e.restartRows);
  info.write_Adobe_marker = e.adobe ? TRUE : info.write_Adobe_marker;
  info.density_unit = e.densityUnit;
  info.X_density = e.densityAcross;
  info.Y_density = e.densityDown;
  if (e.progressive) {
    // The scan script is built from the components and colour space, so those must be settled by
    // now.
    jpeg_simple_progression(&info);
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(std::size_t{e.width} * e.components);
  // Seeded by the size alone (64 by 48 gives 2032), so an encoding yields the same picture on
  // every run and a failure can be repeated.
  std::mt19937 noise(e.width * 31 + e.height);
  while (info.next_scanline < info.image_height) {
    std::uint32_t y = info.next_scanline;
    for (std::uint32_t x = 0; x < e.width; ++x) {
      for (int c = 0; c < e.components; ++c) {
        // The gradient wraps at 256, which adds sharp edges to the smooth parts. At x 10, y 20 and
        // component 1 it is 40 + 80 + 28 = 148, plus noise of 0 to 23.
        row[std::size_t{x} * e.components + c] =
            static_cast<JSAMPLE>((x * (3 + c) + y * (5 - c) + (x * y) / 7 + noise() % 24) & 255);
      }
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // The output pointer and size are final only after this call, so the bytes are copied out below
  // it.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Gives an empty string if the verdict is the wanted one, and otherwise what happened instead, so
// that a failed EXPECT_EQ prints the reason. "decoded" stands for kSame, even where neither side
// gave a bitmap.
std::string Expect(const std::vector<std::uint8_t>& file, JpegRowVerdict verdict) {
  JpegRowComparison comparison = CompareJpegRows(file);
  if (comparison.verdict == verdict) {
    return "";
  }
  if (comparison.verdict == JpegRowVerdict::kDiffers) {
    return comparison.difference;
  }
  return comparison.verdict == JpegRowVerdict::kDeclined ? "declined" : "decoded";
}

// The offset of the first start-of-scan marker, or the file's size if there is none. This is a
// plain search for the two bytes that skips only the start of image and does not follow segment
// lengths, so it suits only headers whose payloads lack that pair.
std::size_t FirstScan(const std::vector<std::uint8_t>& file) {
  for (std::size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xDA) {
      return i;
    }
  }
  return file.size();
}

TEST(JpegRowDecoder, GivesTheLibrarysBitmapForEveryKindLibjpegWrites) {
  struct Case {
    const char* what;
    Encoding encoding;
  };
  // Applies one change to the defaults, so a case names only what sets it apart.
  auto with = [](auto change) {
    Encoding e;
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"4:2:0", Encoding{}},
      {"4:4:4", with([](Encoding& e) { e.lumaAcross = e.lumaDown = 1; })},
      {"4:2:2", with([](Encoding& e) { e.lumaDown = 1; })},
      {"4:4:0", with([](Encoding& e) { e.lumaAcross = 1; })},
      {"4:1:1", with([](Encoding& e) { e.lumaAcross = 4, e.lumaDown = 1; })},
      {"progressive", with([](Encoding& e) { e.progressive = true; })},
      {"arithmetic", with([](Encoding& e) { e.arithmetic = true; })},
      {"progressive arithmetic", with([](Encoding& e) { e.arithmetic = e.progressive = true; })},
      {"restart markers", with([](Encoding& e) { e.restartRows = 1; })},
      {"grey", with([](Encoding& e) {
         // The sampling is set to 1 by 1 as well, since Encode would otherwise give the only
         // component the default 2 by 2.
         e.components = 1, e.colourSpace = JCS_GRAYSCALE, e.lumaAcross = e.lumaDown = 1;
       })},
      {"grey progressive", with([](Encoding& e) {
         e.components = 1, e.colourSpace = JCS_GRAYSCALE, e.lumaAcross = e.lumaDown = 1,
         e.progressive = true;
       })},
      {"quality 100", with([](Encoding& e) { e.quality = 100; })},
      {"quality 5", with([](Encoding& e) { e.quality = 5; })},
      {"one pixel", with([](Encoding& e) { e.width = e.height = 1; })},
      {"odd sizes", with([](Encoding& e) { e.width = 301, e.height = 199; })},
      {"one row", with([](Encoding& e) { e.width = 333, e.height = 1; })},
      {"one column, grey", with([](Encoding& e) {
         e.width = 1, e.height = 517, e.components = 1, e.colourSpace = JCS_GRAYSCALE,
         e.lumaAcross = e.lumaDown = 1;
       })},
      {"many rows", with([](Encoding& e) { e.width = 40, e.height = 3001; })},
  };
  // The case of 3001 rows also shows that reports are grouped, as CompareJpegRows allows no more
  // than 129 of them.
  for (const Case& c : cases) {
    EXPECT_EQ(Expect(Encode(c.encoding), JpegRowVerdict::kSame), "") << c.what;
  }
}

TEST(JpegRowDecoder, GivesTheLibrarysResolution) {
  // Every density in dots an inch (rounded by the library), and in dots a
  // centimetre and with no unit at a few.
  int differ = 0;
  // Takes each value up to 2000 and then each 97th. As 2000 + 655 * 97 is 65535, the largest value
  // is tried too.
  for (unsigned density = 0; density <= 0xFFFF; density += density < 2000 ? 1 : 97) {
    Encoding e;
    e.width = e.height = 8;
    e.densityAcross = static_cast<std::uint16_t>(density);
    // Runs the other way, so the high values are covered as closely as the low ones. The sum is
    // odd, so the two densities are never equal and a swap of them would show.
    e.densityDown = static_cast<std::uint16_t>(0xFFFF - density);
    // Only the first four differences are printed, so that a general fault does not flood the log.
    // Encoding again for the message gives the same file.
    if (!Expect(Encode(e), JpegRowVerdict::kSame).empty() && ++differ < 5) {
      ADD_FAILURE() << "dots an inch " << density << ": "
                    << Expect(Encode(e), JpegRowVerdict::kSame);
    }
  }
  // 0 is no unit and 2 is dots a centimetre; JFIF defines neither 3 nor 200, and the decoder must
  // still agree with the library on them.
  for (std::uint8_t unit : {0, 2, 3, 200}) {
    for (unsigned density : {0u, 1u, 72u, 300u, 655u, 65535u}) {
      Encoding e;
      e.width = e.height = 8;
      e.densityUnit = unit;
      e.densityAcross = static_cast<std::uint16_t>(density);
      e.densityDown = 7;
      EXPECT_EQ(Expect(Encode(e), JpegRowVerdict::kSame), "") << int{unit} << " " << density;
    }
  }
}

// Each file must be refused by the header read itself: CompareJpegRows counts a decline during
// decoding as a difference, so a late one fails here.
TEST(JpegRowDecoder, LeavesWhatItCannotBeSureOfToTheLibrary) {
  // Encodes at once, unlike its namesake above, because the cases here hold finished files.
  auto with = [](auto change) {
    Encoding e;
    change(e);
    return Encode(e);
  };
  Encoding plain;
  std::vector<std::uint8_t> picture = Encode(plain);
  std::size_t scan = FirstScan(picture);
  // Works on a copy, so that each offset refers to the untouched picture: 2 is right behind the
  // start of image, and scan is right before the first scan's marker.
  auto inserted = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    std::vector<std::uint8_t> file = picture;
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    return file;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
  };
  // The lengths in the inserted segments count their own two bytes: 8 is those plus the six of the
  // Exif tag. The file without a frame ends after 20 bytes, 2 for the start of image and 18 for
  // the JFIF segment.
  const std::vector<Case> cases = {
      {"CMYK", with([](Encoding& e) { e.components = 4, e.colourSpace = JCS_CMYK; })},
      {"YCCK", with([](Encoding& e) { e.components = 4, e.colourSpace = JCS_YCCK; })},
      {"RGB", with([](Encoding& e) { e.colourSpace = JCS_RGB; })},
      {"an Adobe marker", with([](Encoding& e) { e.adobe = true; })},
      {"a JFXX thumbnail", JpegWithJfxxThumbnail(picture, Encode(Encoding{}))},
      {"an Exif thumbnail", JpegWithExifThumbnail(picture, Encode(Encoding{}))},
      {"Exif", inserted(2, {0xFF, 0xE1, 0, 8, 'E', 'x', 'i', 'f', 0, 0})},
      {"an unknown marker in the header", inserted(scan, {0xFF, 0x6F, 0, 4, 1, 2})},
      {"bytes before a marker in the header", inserted(scan, {1, 2, 3})},
      {"no frame", std::vector<std::uint8_t>(picture.begin(), picture.begin() + 20)},
      {"nothing", {}},
      {"a PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expect(c.file, JpegRowVerdict::kDeclined), "") << c.what;
  }
}

TEST(JpegRowDecoder, GivesTheLibrarysBitmapAndReportsForCraftedFiles) {
  for (unsigned repeats : {0u, 3u, 90u}) {
    EXPECT_EQ(Expect(MakeManyScanJpeg(64, repeats), JpegRowVerdict::kSame), "") << repeats;
  }
  // A second start of image after the last scan: every row is decoded and
  // reported final, and then the library gives up, with no bitmap.
  std::vector<std::uint8_t> late = Encode(Encoding{});
  // The last two bytes are the end-of-image marker, so the extra start of image lands between the
  // scan data and the end.
  late.insert(late.end() - 2, {0xFF, 0xD8});
  // Not through Expect, as kSame alone would also hold if both sides had decoded the file.
  JpegRowComparison lateFailure = CompareJpegRows(late);
  EXPECT_EQ(lateFailure.verdict, JpegRowVerdict::kSame) << lateFailure.difference;
  EXPECT_FALSE(lateFailure.libraryLoaded);
  JpegRowLayout layout;
  ASSERT_TRUE(ReadJpegRowLayout(late.data(), late.size(), &layout));
  std::vector<std::uint8_t> bits(std::size_t{layout.pitch} * layout.height);
  std::uint32_t final = 0;
  std::vector<std::string> reports;
  // Decoded once more directly, because the comparison does not hand out the row count or the
  // texts. Every row can be reported final and the decode still fail, so a caller must wait for
  // the result before it takes the picture as good.
  EXPECT_EQ(
      DecodeJpegRows(
          late.data(), late.size(), layout, bits.data(), [&](std::uint32_t rows) { final = rows; },
          [&](const char* text) { reports.emplace_back(text); }),
      JpegRowsEnd::kFailed);
  EXPECT_EQ(final, layout.height);
  EXPECT_EQ(reports, std::vector<std::string>{"Invalid JPEG file structure: two SOI markers"});

  std::ifstream hostile(TAVIMO_SOURCE_DIRECTORY "/cli/tests/hostile/scans.jpg", std::ios::binary);
  std::vector<std::uint8_t> scans{std::istreambuf_iterator<char>(hostile), {}};
  // A file that cannot be opened leaves the vector empty, which is caught here and not mistaken
  // for a decline.
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(Expect(scans, JpegRowVerdict::kSame), "");
}

// Damaged copies of a few pictures: cut short anywhere, bytes changed or
// markers slipped in, each compared (declined, or the same bitmap, or the
// same failure, with the same reports).
TEST(JpegRowDecoder, MatchesTheLibraryOnDamagedFilesOrDeclines) {
  // Small pictures, and larger ones that the library hands libjpeg in
  // several windows of bytes.
  std::vector<std::vector<std::uint8_t>> pictures;
  // The index in a failure message tells the picture: 0 to 3 are baseline and 4 to 7 progressive,
  // each in the order plain, restart markers, grey and larger; 8 is arithmetic.
  for (bool progressive : {false, true}) {
    for (int kind = 0; kind < 4; ++kind) {
      Encoding e;
      e.width = kind == 3 ? 400 : 96, e.height = kind == 3 ? 300 : 80;
      e.progressive = progressive;
      e.restartRows = kind == 1 ? 2 : 0;
      if (kind == 2) {
        e.components = 1, e.colourSpace = JCS_GRAYSCALE, e.lumaAcross = e.lumaDown = 1;
      }
      pictures.push_back(Encode(e));
    }
  }
  Encoding arithmetic;
  arithmetic.arithmetic = true;
  pictures.push_back(Encode(arithmetic));

  // The count of same includes the failed ones, where neither side gave a bitmap. It must come to
  // more than half at the end, so a decoder that declined nearly everything could not pass.
  unsigned compared = 0, same = 0, declined = 0, failed = 0;
  auto compare = [&](const std::vector<std::uint8_t>& file, const std::string& what) {
    JpegRowComparison comparison = CompareJpegRows(file);
    ++compared;
    if (comparison.verdict == JpegRowVerdict::kDiffers) {
      ADD_FAILURE() << what << ": " << comparison.difference;
    } else if (comparison.verdict == JpegRowVerdict::kDeclined) {
      ++declined;
    } else {
      ++same;
      failed += comparison.libraryLoaded ? 0 : 1;
    }
  };
  for (std::size_t p = 0; p < pictures.size(); ++p) {
    const std::vector<std::uint8_t>& picture = pictures[p];
    std::size_t scan = FirstScan(picture);
    // Limits a picture to about 400 cuts, at least 7 bytes apart: 8000 bytes give a step of 20,
    // and 2000 bytes would give 5 and so take 7.
    std::size_t cutStep = std::max<std::size_t>(7, picture.size() / 400);
    // Starts 40 bytes ahead of the first scan, to cut into the end of the header too. The JFIF
    // segment and the tables before the scan are longer than that, so the subtraction cannot wrap.
    for (std::size_t cut = scan - 40; cut < picture.size(); cut += cutStep) {
      compare(std::vector<std::uint8_t>(picture.begin(), picture.begin() + cut),
              "picture " + std::to_string(p) + " cut at " + std::to_string(cut));
    }
    for (unsigned seed = 1; seed <= 4; ++seed) {
      // Each seed and picture has its own sequence, so the seed and mutant numbers in a message
      // are enough to make the same file again.
      std::mt19937 random(seed * 1000 + static_cast<unsigned>(p));
      for (int mutant = 0; mutant < 150; ++mutant) {
        std::vector<std::uint8_t> file = picture;
        int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
          // Damage starts at the first scan's marker and leaves the header before it whole. The
          // size is read anew each time, because earlier changes may have lengthened or cut the
          // file.
          std::size_t at = scan + random() % (file.size() - scan);
          switch (random() % 4) {
            case 0:
              file[at] = static_cast<std::uint8_t>(random());
              break;
            case 1:
              file[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
              break;
            case 2: {
              std::uint8_t marker = static_cast<std::uint8_t>(random());
              // The second byte may be any value, so this can form a real marker, a restart, or FF
              // 00, which in scan data stands for a plain FF.
              file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), {0xFF, marker});
              break;
            }
            default:
              file.resize(at);
              break;
          }
          // A cut may leave nothing behind the scan's offset. Going on would then take a remainder
          // by zero above.
          if (file.size() <= scan + 1) {
            break;
          }
        }
        compare(file, "picture " + std::to_string(p) + " seed " + std::to_string(seed) +
                          " mutant " + std::to_string(mutant));
      }
    }
  }
  // The header's markers that the decoder takes on (JFIF, an ICC profile in
  // two parts, a comment, XMP), damaged: the library's loader reads the
  // profile, and reports a bad part.
  auto segment = [](std::uint8_t marker, const std::string& payload) {
    std::vector<std::uint8_t> bytes(payload.size() + 4);
    bytes[0] = 0xFF;
    bytes[1] = marker;
    // The length is stored high byte first and counts itself but not the marker. The first profile
    // part has 14 + 250 bytes, so it is 266, stored as 01 0A.
    bytes[2] = static_cast<std::uint8_t>((payload.size() + 2) >> 8);
    bytes[3] = static_cast<std::uint8_t>(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 4);
    return bytes;
  };
  // Filler in place of a real profile: byte 40, for example, is 280 - 256 = 24. It is split below
  // into 250 and 350 bytes.
  std::string profile(600, '\0');
  for (std::size_t i = 0; i < profile.size(); ++i) {
    profile[i] = static_cast<char>(i * 7);
  }
  std::vector<std::uint8_t> marked = pictures[0];
  // The JFIF length sits at offset 4, behind the start of image and the marker, and counts itself,
  // so 4 + 16 = 20 is the first byte after the segment.
  std::size_t afterJfif = 4 + (std::size_t{marked[4]} << 8 | marked[5]);
  std::vector<std::uint8_t> segments;
  // The strings are given their lengths because they hold zero bytes, which would otherwise end
  // them. The two bytes after the profile's tag are the part's number and the count of parts.
  for (const std::vector<std::uint8_t>& part :
       {segment(0xE2, std::string("ICC_PROFILE\0\1\2", 14) + profile.substr(0, 250)),
        segment(0xE2, std::string("ICC_PROFILE\0\2\2", 14) + profile.substr(250)),
        segment(0xFE, "a comment"),
        segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41))}) {
    segments.insert(segments.end(), part.begin(), part.end());
  }
  // Put behind the JFIF segment, so that this stays the first one in the file.
  marked.insert(marked.begin() + static_cast<std::ptrdiff_t>(afterJfif), segments.begin(),
                segments.end());
  // The undamaged file goes first, so that a fault with the segments themselves shows apart from
  // the damage.
  compare(marked, "the marked picture");
  std::mt19937 random(7);
  for (int mutant = 0; mutant < 1500; ++mutant) {
    std::vector<std::uint8_t> file = marked;
    for (int i = 1 + static_cast<int>(random() % 3); i > 0; --i) {
      // Reaches from the JFIF marker to the last inserted byte: offsets 2 to 713, with 694 bytes
      // of segments. The start of image, the tables and the scans stay whole, and as nothing is
      // inserted or cut, the range holds for each change.
      std::size_t at = 2 + random() % (afterJfif + segments.size() - 2);
      // Flips a single bit or mixes in a random byte; a random 0 leaves the byte as it was.
      file[at] ^= static_cast<std::uint8_t>(random() % 2 ? 1u << (random() % 8) : random() % 256);
    }
    compare(file, "marked picture mutant " + std::to_string(mutant));
  }

  // Most damage is to the entropy-coded data, which this decoder takes on.
  EXPECT_GT(same, compared / 2);
  std::printf(
      "%u damaged files: %u the same bitmap and reports (%u of them no bitmap), %u declined\n",
      compared, same, failed, declined);
}

// Inside the decoder's process and seccomp filter, with the input in memory
// alone: the rows of a progressive picture, reported as they come.
TEST(JpegRowDecoder, DecodesInsideTheDecodersSandbox) {
  Encoding e;
  e.width = 320, e.height = 240;
  e.progressive = true;
  std::vector<std::uint8_t> file = Encode(e);
  JpegRowLayout layout;
  ASSERT_TRUE(ReadJpegRowLayout(file.data(), file.size(), &layout));
  std::vector<std::uint8_t> expected(std::size_t{layout.pitch} * layout.height);
  // The reference rows, decoded outside the sandbox. Both callbacks are left empty, which the
  // decoder must accept.
  ASSERT_EQ(DecodeJpegRows(file.data(), file.size(), layout, expected.data(), {}, {}),
            JpegRowsEnd::kDecoded);

  DecoderProcess decoder =
      StartDecoderProcess(DecoderLimits{256u << 20, 20, 20}, [&](const DecoderSide& side) {
        // The rows are checked in the decoder's process, so that only a verdict has to cross the
        // channel.
        std::vector<std::uint8_t> bits(std::size_t{layout.pitch} * layout.height);
        std::uint32_t reports = 0;
        JpegRowsEnd end = DecodeJpegRows(file.data(), file.size(), layout, bits.data(),
                                         [&](std::uint32_t) { ++reports; }, {});
        // More than one report is required, so rows handed over only at the end do not pass.
        std::uint8_t verdict =
            end == JpegRowsEnd::kDecoded && bits == expected && reports > 1 ? 1 : 0;
        // The verdict travels as the message's kind, with no payload.
        SendMessage(side.channel, verdict, nullptr, 0);
      });
  ASSERT_NE(decoder.pid, -1);
  ChannelMessage message;
  // The deadline keeps a stuck decoder from hanging the test run.
  ASSERT_EQ(ReceiveMessage(decoder.channel,
                           std::chrono::steady_clock::now() + std::chrono::seconds(30), &message),
            Receipt::kMessage);
  // A kind of 0 means that the decode failed, its rows differed from those made outside, or fewer
  // than two reports came.
  EXPECT_EQ(message.kind, 1);
  EndDecoderProcess(&decoder);
}

}  // namespace
