// Writes the seed corpus of one fuzz target, each seed laid out as that
// target reads its input.
//   make_corpus run|channel|jpeg|headers|ratio|lzw <directory>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "ChannelFuzzInput.h"
#include "DecoderChannel.h"
#include "DecoderMessages.h"
#include "HeaderFuzzFormats.h"
#include "JpegCarriers.h"
#include "ManyScanJpeg.h"

namespace {

// Puts seeds into one directory and counts those written whole. The count serves three ends:
// RunSeeds derives its leading byte from it, and main prints it and turns it into the exit status.
class SeedWriter {
 public:
  explicit SeedWriter(std::string directory) : directory_(std::move(directory)) {}

  // Creates or overwrites directory/name, so two seeds given the same name leave only the later
  // one, though both are counted. The directory has to exist, as fopen makes none. A file that
  // cannot be opened is passed over without an error and shows only as a lower count.
  void Write(const std::string& name, const Bytes& bytes) {
    if (std::FILE* file = std::fopen((directory_ + "/" + name).c_str(), "wb")) {
      // A short write leaves its file on disk but out of the count.
      if (std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) {
        ++written_;
      }
      std::fclose(file);
    }
  }

  int written() const { return written_; }

 private:
  std::string directory_;
  int written_ = 0;
};

// A 13 x 7 bitmap with varied content, which the caller unloads. The odd width leaves padding in
// the rows: at 24 bits a row is 39 bytes in a pitch of 40, and at 1 bit the 13 pixels end inside
// the second byte of four.
FIBITMAP* Pattern(unsigned bpp) {
  FIBITMAP* image = FreeImage_Allocate(13, 7, static_cast<int>(bpp));
  if (bpp <= 8) {
    RGBQUAD* palette = FreeImage_GetPalette(image);
    for (unsigned i = 0; i < (1u << bpp); ++i) {
      // Spreads red evenly from 0 to 255 whatever the depth. At 4 bits, entry 5 gets 5 * 255 / 15
      // = 85, then green 170 and blue 5 * 37 = 185; blue wraps from entry 7 on, where 259 becomes
      // 3. As the channels differ, the palette is one of colours, not a grey ramp.
      palette[i].rgbRed = static_cast<BYTE>(i * 255 / ((1u << bpp) - 1));
      palette[i].rgbGreen = static_cast<BYTE>(255 - palette[i].rgbRed);
      palette[i].rgbBlue = static_cast<BYTE>(i * 37);
    }
  }
  BYTE* bits = FreeImage_GetBits(image);
  // Runs over the whole pitch, padding included, so the bytes are the same on each run. Byte 10 is
  // 290 + 1 = 291, cut to 35.
  for (unsigned i = 0; i < FreeImage_GetPitch(image) * FreeImage_GetHeight(image); ++i) {
    bits[i] = static_cast<BYTE>(i * 29 + i / 7);
  }
  return image;
}

// The image encoded in memory as format, or no bytes when the library fails to save it. Callers
// take an empty result to mean that there is no such file.
Bytes Saved(FREE_IMAGE_FORMAT format, FIBITMAP* image, int flags) {
  Bytes saved;
  FIMEMORY* memory = FreeImage_OpenMemory();
  BYTE* bytes = nullptr;
  DWORD size = 0;
  if (FreeImage_SaveToMemory(format, image, memory, flags) &&
      FreeImage_AcquireMemory(memory, &bytes, &size)) {
    // The acquired pointer belongs to the memory stream, so the bytes are copied out before the
    // stream is closed.
    saved.assign(bytes, bytes + size);
  }
  FreeImage_CloseMemory(memory);
  return saved;
}

// Calls save(format, bytes) for image in every format that can hold it.
void SaveInEveryFormat(FIBITMAP* image,
                       const std::function<void(FREE_IMAGE_FORMAT, const Bytes&)>& save) {
  for (int fif = 0; fif < FreeImage_GetFIFCount(); ++fif) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(fif);
    // The depth is asked about for FIT_BITMAP only; the other types have one fixed depth each, and
    // the export type settles them.
    if (!FreeImage_FIFSupportsWriting(format) ||
        !FreeImage_FIFSupportsExportType(format, FreeImage_GetImageType(image)) ||
        (FreeImage_GetImageType(image) == FIT_BITMAP &&
         !FreeImage_FIFSupportsExportBPP(format, static_cast<int>(FreeImage_GetBPP(image))))) {
      continue;
    }
    const Bytes saved = Saved(format, image, 0);
    // A format may claim support and still fail to save this image; it is then left out.
    if (!saved.empty()) {
      save(format, saved);
    }
  }
}

// Small images in every format and depth that the library writes, and kinds
// the tool refuses, each behind a leading byte spread over the harness's
// ratios and kernels, without extension.
void RunSeeds(SeedWriter* seeds) {
  // Returns a callback that holds its own copy of kind, since the string passed in is a temporary
  // that may be gone before the callback runs.
  const auto write = [seeds](const std::string& kind) {
    return [seeds, kind](FREE_IMAGE_FORMAT format, const Bytes& file) {
      const int n = seeds->written();
      // The low three bits step with each seed and the top two bits with every eighth, so 32 seeds
      // in a row get different bytes; bits 3 to 5 stay 0. For n = 13 that is 5 | 1 << 6, or 0x45.
      Bytes seed{static_cast<std::uint8_t>(n % 8 | (n / 8 % 4) << 6)};
      seed.insert(seed.end(), file.begin(), file.end());
      seeds->Write(std::string(FreeImage_GetFormatFromFIF(format)) + "-" + kind, seed);
    };
  };
  for (unsigned bpp : {1u, 4u, 8u, 24u, 32u}) {
    FIBITMAP* image = Pattern(bpp);
    SaveInEveryFormat(image, write(std::to_string(bpp)));
    FreeImage_Unload(image);
  }
  // These types hold more than 8 bits a channel. The type's number goes into the name, which keeps
  // them apart from the seeds named by depth.
  for (FREE_IMAGE_TYPE type : {FIT_UINT16, FIT_RGB16, FIT_RGBA16, FIT_FLOAT, FIT_RGBF}) {
    FIBITMAP* image = FreeImage_AllocateT(type, 13, 7);
    SaveInEveryFormat(image, write("type" + std::to_string(type)));
    FreeImage_Unload(image);
  }
}

// JPEG files as the library writes them, baseline and progressive, grey and
// colour, their frames also marked arithmetic-coded, and one of 200 scans.
void JpegSeeds(SeedWriter* seeds) {
  // Puts the byte most in front of the file; the same file can so be written under several values
  // of it.
  const auto write = [seeds](const std::string& name, std::uint8_t most, const Bytes& file) {
    Bytes seed{most};
    seed.insert(seed.end(), file.begin(), file.end());
    seeds->Write(name, seed);
  };
  for (unsigned bpp : {8u, 24u}) {
    FIBITMAP* image = Pattern(bpp);
    for (int flags : {JPEG_BASELINE, JPEG_PROGRESSIVE, JPEG_OPTIMIZE | JPEG_SUBSAMPLING_444}) {
      Bytes file = Saved(FIF_JPEG, image, flags);
      // The flags go into the name as a decimal number, so that the three encodings of one depth
      // do not overwrite each other.
      const std::string name = "jpeg-" + std::to_string(bpp) + "-" + std::to_string(flags);
      write(name, 100, file);
      write(name + "-most3", 3, file);
      // The first start-of-frame marker, made its arithmetic-coded twin.
      for (std::size_t i = 0; i + 1 < file.size(); ++i) {
        if (file[i] == 0xff &&
            (file[i + 1] == 0xc0 || file[i + 1] == 0xc1 || file[i + 1] == 0xc2)) {
          file[i + 1] = static_cast<std::uint8_t>(file[i + 1] + 9);
          write(name + "-arithmetic", 100, file);
          // Stops after the first match, as the same two bytes may turn up again further on. The
          // change is made in file itself, which is why the two unchanged seeds are written before
          // this loop.
          break;
        }
      }
    }
    FreeImage_Unload(image);
  }
  const Bytes scans = MakeManyScanJpeg(16, 200);
  write("jpeg-scans", 100, scans);
  const Bytes thumbnail = MakeManyScanJpeg(8, 0);
  // The two carriers get the streams in opposite order, so the one of 200 scans comes first here
  // and second in the next call.
  write("jpeg-jfxx", 100, JpegWithJfxxThumbnail(scans, thumbnail));
  write("jpeg-exif", 100, JpegWithExifThumbnail(thumbnail, scans));
}

// Files in every format of the readers that the library writes, in every
// depth it writes them, and the files that carry JPEG streams: JPEG
// thumbnails, JNG, a PSD's thumbnail, each with a stream of a few scans and
// one of 200.
void HeaderSeeds(SeedWriter* seeds) {
  const std::vector<FREE_IMAGE_FORMAT>& formats = HeaderFuzzFormats();
  // The index of fif in the list, which is the leading byte of its seeds. A format that is not
  // listed gives formats.size(), one past the last index; the loop over the saved files tests for
  // that.
  const auto lead = [&formats](FREE_IMAGE_FORMAT fif) {
    return static_cast<std::uint8_t>(std::find(formats.begin(), formats.end(), fif) -
                                     formats.begin());
  };
  const auto write = [&](const std::string& name, FREE_IMAGE_FORMAT fif, const Bytes& file) {
    // An empty file gives no seed, rather than one of a lone leading byte.
    if (!file.empty()) {
      Bytes seed{lead(fif)};
      seed.insert(seed.end(), file.begin(), file.end());
      seeds->Write(name, seed);
    }
  };
  for (unsigned bpp : {1u, 4u, 8u, 24u, 32u}) {
    FIBITMAP* image = Pattern(bpp);
    SaveInEveryFormat(image, [&](FREE_IMAGE_FORMAT format, const Bytes& file) {
      const bool pnm = format == FIF_PBM || format == FIF_PBMRAW || format == FIF_PGM ||
                       format == FIF_PGMRAW || format == FIF_PPM || format == FIF_PPMRAW;
      // The six PNM formats share the leading byte of FIF_PBM. The name is still taken from the
      // format saved, so their seeds remain separate files.
      const FREE_IMAGE_FORMAT reader = pnm ? FIF_PBM : format;
      // Leaves out files of formats that are not in the list, whose leading byte would be no valid
      // index.
      if (lead(reader) < formats.size()) {
        write(std::string(FreeImage_GetFormatFromFIF(format)) + "-" + std::to_string(bpp), reader,
              file);
      }
    });
    FreeImage_Unload(image);
  }
  // The library writes no JPEG 2000 here: a code stream's main header of
  // 13 x 7 pixels, three 8-bit components, alone and in a JP2 file.
  const auto big16 = [](Bytes* bytes, std::uint32_t value) {
    bytes->push_back(static_cast<std::uint8_t>(value >> 8));
    bytes->push_back(static_cast<std::uint8_t>(value));
  };
  // High half first, as JPEG 2000 stores its numbers big-endian whatever the machine's own order.
  const auto big32 = [&](Bytes* bytes, std::uint32_t value) {
    big16(bytes, value >> 16);
    big16(bytes, value & 0xffff);
  };
  Bytes codeStream = {0xff, 0x4f, 0xff, 0x51};
  // The size segment's length counts itself but not its marker: 38 fixed bytes and 3 for each of
  // the three components, 47 in all. It has to change along with the number of components below.
  big16(&codeStream, 38 + 3 * 3);
  big16(&codeStream, 0);
  // Width, height and the image's offsets, then the same four for the tiles: one tile of 13 x 7 at
  // 0, 0 covers the picture.
  for (std::uint32_t field : {13u, 7u, 0u, 0u, 13u, 7u, 0u, 0u}) {
    big32(&codeStream, field);
  }
  big16(&codeStream, 3);
  for (int component = 0; component < 3; ++component) {
    // The depth is stored less one, so 7 means 8 bits, unsigned; the two ones mean that the
    // component is not subsampled.
    codeStream.insert(codeStream.end(), {7, 1, 1});
  }
  codeStream.insert(codeStream.end(), {0xff, 0xd9});
  write("J2K-24", FIF_J2K, codeStream);
  // Each box starts with its length, which counts the 8 bytes of length and type. The header box's
  // 30 is its own 8 and the 22 of the image header inside it, of which 14 bytes are still to come.
  Bytes jp2 = {0,   0,   0,   12,  'j', 'P', ' ', ' ', 0x0d, 0x0a, 0x87, 0x0a, 0,   0,   0,   20,
               'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0,    0,    0,    0,    'j', 'p', '2', ' ',
               0,   0,   0,   30,  'j', 'p', '2', 'h', 0,    0,    0,    22,   'i', 'h', 'd', 'r'};
  // Height comes before width in this box, unlike in the code stream above.
  big32(&jp2, 7);
  big32(&jp2, 13);
  big16(&jp2, 3);
  jp2.insert(jp2.end(), {7, 7, 0, 0});
  // The code stream's box is sized from the stream itself, so a change to the stream needs none
  // here.
  big32(&jp2, static_cast<std::uint32_t>(8 + codeStream.size()));
  jp2.insert(jp2.end(), {'j', 'p', '2', 'c'});
  jp2.insert(jp2.end(), codeStream.begin(), codeStream.end());
  write("JP2-24", FIF_JP2, jp2);

  const Bytes few = MakeManyScanJpeg(16, 0);
  const Bytes many = MakeManyScanJpeg(16, 200);
  for (const Bytes* stream : {&few, &many}) {
    // Tells the streams apart by address, so the loop must go over pointers to few and many
    // themselves, not to copies.
    const std::string kind = stream == &few ? "-few" : "-many";
    write("jpeg-jfxx" + kind, FIF_JPEG, JpegWithJfxxThumbnail(few, *stream));
    write("jpeg-exif" + kind, FIF_JPEG, JpegWithExifThumbnail(few, *stream));
    write("jng" + kind, FIF_JNG, JngOf(*stream, 16, 16));
    write("psd" + kind, FIF_PSD, PsdWithThumbnail(13, 7, *stream));
  }
}

// Sizes at the edges of what the tool takes, and ratios in the forms strtod
// reads.
void RatioSeeds(SeedWriter* seeds) {
  struct Source {
    std::uint32_t width, height, bpp;
  };
  const Source sources[] = {{13, 7, 24},  {1, 1, 8},           {65536, 1, 24}, {0xffffffff, 3, 1},
                            {1000, 1, 8}, {2, 0x7fffffff, 32}, {1, 1, 0}};
  const char* const ratios[] = {"2",     "0.5",   "1e-3", "2.5x", " \t3",   "inf",      "nan",
                                "0x1p3", "1e308", "-1",   "0",    "600000", "4.9e-324", ""};
  int n = 0;
  for (const Source& source : sources) {
    for (const char* ratio : ratios) {
      Bytes seed(12);
      // Three 32-bit fields fill the 12 bytes with no padding, in the machine's own byte order. A
      // field added to Source needs a larger seed.
      std::memcpy(seed.data(), &source, sizeof source);
      // The text goes in without its terminating zero; the seed's end marks where it stops.
      seed.insert(seed.end(), ratio, ratio + std::strlen(ratio));
      seeds->Write("ratio-" + std::to_string(n++), seed);
    }
  }
}

// Rows of every layout the encoder takes: grey and colour, narrow and wide,
// one row a strip and many; flat (long strings), a gradient and noise (a
// table that fills and is cleared).
void LzwSeeds(SeedWriter* seeds) {
  // The first four bytes of a seed, and how many pixel bytes follow them. Width and rows are kept
  // less one, so that 0 stands for 1 and a byte can say 256 rows.
  struct Layout {
    std::uint8_t colour;
    std::uint16_t widthLessOne;
    std::uint8_t rowsPerStripLessOne;
    std::size_t pixelBytes;
  };
  // Pixel bytes are row bytes times rows: 13 grey pixels by 7 rows, then 13 colour pixels, 39
  // bytes, by 7 rows. In the third layout a strip of 256 rows is longer than the picture's 12; the
  // last is one pixel wide.
  const Layout layouts[] = {{0, 12, 6, 13 * 7},
                            {1, 12, 0, 39 * 7},
                            {0, 999, 255, 1000 * 12},
                            {1, 299, 7, 900 * 12},
                            {0, 0, 3, 64}};
  int n = 0;
  for (const Layout& layout : layouts) {
    for (int content = 0; content < 3; ++content) {
      // The width goes low byte first: 999 is 0x03e7, written as e7 03.
      Bytes seed{layout.colour, static_cast<std::uint8_t>(layout.widthLessOne),
                 static_cast<std::uint8_t>(layout.widthLessOne >> 8), layout.rowsPerStripLessOne};
      // Started afresh for each seed, so a seed's bytes do not depend on those made before it.
      std::uint32_t noise = 12345;
      for (std::size_t i = 0; i < layout.pixelBytes; ++i) {
        noise = noise * 1103515245 + 12345;
        // The gradient repeats each level three times and wraps after 768 bytes. Noise takes the
        // generator's top byte, because the low bits of such a generator repeat after short
        // periods.
        seed.push_back(content == 0   ? 7
                       : content == 1 ? static_cast<std::uint8_t>(i / 3)
                                      : static_cast<std::uint8_t>(noise >> 24));
      }
      seeds->Write("lzw-" + std::to_string(n++), seed);
    }
  }
}

// The conversation of a stand-in decoder, as ChannelFuzzInput.h lays it out.
class Conversation {
 public:
  // memoryLeft is a multiple of kMemoryUnit, at most 4096 of them shifted.
  Conversation(std::uint64_t memoryLeft, const Bytes& file) {
    // The amount is kept in 16 bits: units less one in the low 12, and the number of halvings in
    // the high 4. 8192 units become 4096 halved once, so the field is 0x1fff. memoryLeft must be
    // at least one unit, since units - 1 would wrap at 0, and bits lost in halving do not come
    // back.
    std::uint64_t units = memoryLeft / kMemoryUnit;
    unsigned shift = 0;
    for (; units > 4096; units >>= 1) {
      ++shift;
    }
    const auto field = static_cast<std::uint16_t>((units - 1) | shift << 12);
    // Both numbers go low byte first. The file's length has two bytes, so a file must be shorter
    // than 65536 bytes for its length to match what follows.
    bytes_ = {static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
              static_cast<std::uint8_t>(file.size()), static_cast<std::uint8_t>(file.size() >> 8)};
    bytes_.insert(bytes_.end(), file.begin(), file.end());
  }

  // Sends the payload's bytes as they lie in memory, so Payload has to be a plain structure
  // without pointers to data of its own; text such as a report goes through SayBytes.
  template <typename Payload>
  Conversation& Say(DecoderMessageKind kind, const Payload& payload) {
    return SayBytes(kind, &payload, sizeof payload);
  }

  // Appends one message: a byte of kind, four bytes of length in the machine's order, then the
  // payload. Nothing is checked here, so a conversation can also break the expected order of
  // messages.
  Conversation& SayBytes(DecoderMessageKind kind, const void* payload, std::uint32_t length) {
    bytes_.push_back(kind);
    const auto* size = reinterpret_cast<const std::uint8_t*>(&length);
    bytes_.insert(bytes_.end(), size, size + sizeof length);
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    // Returning the object allows calls to be chained on a temporary; the case list copies the
    // result before that temporary ends.
    return *this;
  }

  // The rows a decoder sends when the tool cannot read them: bytes of
  // zeros, in messages as large as the channel takes.
  Conversation& SayRows(std::uint64_t bytes) {
    const Bytes zeros(kLargestMessage, 0);
    for (std::uint64_t sent = 0; sent < bytes;) {
      // The last message carries only what is left, so the pieces add up to exactly the bytes
      // asked for.
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(kLargestMessage, bytes - sent));
      SayBytes(kRowsMessage, zeros.data(), piece);
      sent += piece;
    }
    return *this;
  }

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// An offer that is consistent in itself for the size given. Callers make it disagree with the
// announcement or the file by passing other values.
Offer OfferOfPattern(FREE_IMAGE_FORMAT fif, std::uint32_t width, std::uint32_t height,
                     std::uint32_t bpp, std::uint64_t rowsAddress) {
  Offer offer{};
  offer.fif = fif;
  offer.width = width;
  offer.height = height;
  offer.bpp = bpp;
  // Rows are rounded up to whole 32-bit words: 13 pixels of 24 bits are 312 bits, (312 + 31) / 32
  // = 10 words, or 40 bytes.
  offer.pitch = (width * bpp + 31) / 32 * 4;
  offer.dotsPerMeterX = 2835;
  offer.dotsPerMeterY = 2835;
  offer.rowsAddress = rowsAddress;
  // Filled at every depth, also where the pixels use no palette.
  for (int i = 0; i < 256; ++i) {
    offer.palette[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(255 - i), 7, 0};
  }
  return offer;
}

// Builds whole conversations, good and bad, and writes each under its case's name. Most follow the
// order format, announcement, offer, and the bad ones stop or go wrong at one chosen step.
void ChannelSeeds(SeedWriter* seeds) {
  // Files whose header the tool reads, of the sizes offered, and one it has
  // no reader for (PSD), which leaves the sizes to the decoder.
  const auto file = [](FREE_IMAGE_FORMAT format, unsigned width, unsigned height, unsigned bpp) {
    FIBITMAP* image = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                         static_cast<int>(bpp));
    const Bytes saved = Saved(format, image, format == FIF_JPEG ? JPEG_PROGRESSIVE : 0);
    FreeImage_Unload(image);
    return saved;
  };
  const Bytes png = file(FIF_PNG, 13, 7, 24);
  const Bytes psd = file(FIF_PSD, 13, 7, 24);
  // Holds a terminal escape sequence, so that the input has control characters in a decoder's
  // text. It is a named variable because the message below is read through its pointer and size.
  const std::string report = ReportPayload(FIF_PNG, "a report \x1b[2J with an escape");
  // A rows address of 2^40, used both by the case that sends its rows as messages and by the one
  // that sends none.
  const std::uint64_t outside = std::uint64_t{1} << 40;
  struct Case {
    const char* name;
    Conversation conversation;
  };
  const std::uint64_t mib = 1u << 20;
  std::vector<Case> cases = {
      {"taken-24", Conversation(mib, png)
                       .SayBytes(kReportMessage, report.data(), report.size())
                       .Say(kFormatMessage, FormatFound{FIF_PNG})
                       .Say(kAnnouncementMessage, Announcement{FIF_PNG, 13, 7, 24})
                       .Say(kOfferMessage, OfferOfPattern(FIF_PNG, 13, 7, 24, 0))},
      {"taken-8", Conversation(mib, file(FIF_GIF, 13, 7, 8))
                      .Say(kFormatMessage, FormatFound{FIF_GIF})
                      .Say(kAnnouncementMessage, Announcement{FIF_GIF, 13, 7, 8})
                      .Say(kOfferMessage, OfferOfPattern(FIF_GIF, 13, 7, 8, 4096))},
      {"taken-no-reader", Conversation(mib, psd)
                              .Say(kFormatMessage, FormatFound{FIF_PSD})
                              .Say(kAnnouncementMessage, Announcement{FIF_PSD, 0, 0, 0})
                              .Say(kOfferMessage, OfferOfPattern(FIF_PSD, 40, 30, 24, 100))},
      {"copied", Conversation(mib, file(FIF_JPEG, 64, 40, 24))
                     .Say(kFormatMessage, FormatFound{FIF_JPEG})
                     .Say(kAnnouncementMessage, Announcement{FIF_JPEG, 64, 40, 24})
                     .Say(kOfferMessage, OfferOfPattern(FIF_JPEG, 64, 40, 24, outside))
                     .SayRows(64 * 40 * 3)},
      {"copied-past-end",
       Conversation(mib, psd)
           .Say(kFormatMessage, FormatFound{FIF_PSD})
           .Say(kAnnouncementMessage, Announcement{FIF_PSD, 0, 0, 0})
           .Say(kOfferMessage, OfferOfPattern(FIF_PSD, 64, 64, 24, kStandInRowsBytes - 4096))
           .SayRows(64 * 64 * 3)},
      {"not-copied", Conversation(mib, png)
                         .Say(kFormatMessage, FormatFound{FIF_PNG})
                         .Say(kAnnouncementMessage, Announcement{FIF_PNG, 13, 7, 24})
                         .Say(kOfferMessage, OfferOfPattern(FIF_PNG, 13, 7, 24, outside))},
      {"disagrees", Conversation(mib, png)
                        .Say(kFormatMessage, FormatFound{FIF_PNG})
                        .Say(kAnnouncementMessage, Announcement{FIF_PNG, 13, 7, 24})
                        .Say(kOfferMessage, OfferOfPattern(FIF_PNG, 14, 7, 24, 0))},
      {"declares-too-much",
       Conversation(4096, file(FIF_PNG, 2000, 2000, 8)).Say(kFormatMessage, FormatFound{FIF_PNG})},
      {"announces-too-much",
       Conversation(4096, psd)
           .Say(kFormatMessage, FormatFound{FIF_PSD})
           .Say(kAnnouncementMessage, Announcement{FIF_PSD, 20000, 20000, 8})},
      {"row-too-long", Conversation(mib, psd)
                           .Say(kFormatMessage, FormatFound{FIF_PSD})
                           .Say(kAnnouncementMessage, Announcement{FIF_PSD, 178956971, 0, 24})},
      {"offer-too-large",
       Conversation(4096, psd)
           .Say(kFormatMessage, FormatFound{FIF_PSD})
           .Say(kAnnouncementMessage, Announcement{FIF_PSD, 0, 0, 0})
           .Say(kOfferMessage, OfferOfPattern(FIF_PSD, 300, 300, 24, 0))},
      {"failure", Conversation(mib, png)
                      .Say(kFormatMessage, FormatFound{FIF_PNG})
                      .Say(kFailureMessage, Failure{kLoadFailed, FIF_PNG, 0, 0, 0})},
      {"unknown", Conversation(mib, Bytes{1, 2, 3})
                      .Say(kFailureMessage, Failure{kUnknownFormat, FIF_UNKNOWN, 0, 0, 0})},
      {"pieces", Conversation(kStandInRowsBytes, file(FIF_PNG, 1024, 2000, 24))
                     .Say(kFormatMessage, FormatFound{FIF_PNG})
                     .Say(kAnnouncementMessage, Announcement{FIF_PNG, 1024, 2000, 24})
                     .Say(kOfferMessage, OfferOfPattern(FIF_PNG, 1024, 2000, 24, 0))},
      {"out-of-turn",
       Conversation(mib, png).Say(kOfferMessage, OfferOfPattern(FIF_PNG, 13, 7, 24, 0))},
  };
  for (const Case& c : cases) {
    seeds->Write(std::string("channel-") + c.name, c.conversation.bytes());
  }
}

}  // namespace

// Picks the function for the target named and runs it on the directory. Exits with 2 on a wrong
// call, 1 when no seed was written whole and 0 otherwise, so a partial failure shows only in the
// printed count.
int main(int argc, char** argv) {
  const std::map<std::string, void (*)(SeedWriter*)> targets = {
      {"run", RunSeeds},        {"channel", ChannelSeeds}, {"jpeg", JpegSeeds},
      {"headers", HeaderSeeds}, {"ratio", RatioSeeds},     {"lzw", LzwSeeds}};
  // argv[1] is looked up only when both arguments are there; a wrong count and an unknown target
  // end in the same usage text.
  const auto target = argc == 3 ? targets.find(argv[1]) : targets.end();
  if (target == targets.end()) {
    std::printf("Usage: make_corpus run|channel|jpeg|headers|ratio|lzw <directory>\n");
    return 2;
  }
  SeedWriter seeds(argv[2]);
  target->second(&seeds);
  std::printf("%d seed files in %s\n", seeds.written(), argv[2]);
  return seeds.written() > 0 ? 0 : 1;
}
