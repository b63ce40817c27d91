#include "JpegRowDecoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "JpegMarkers.h"

namespace {

// The most rowsFinal calls before the last one.
constexpr std::uint32_t kMostRowReports = 128;

// The dots per metre of a bitmap whose file says nothing the library reads:
// FreeImage_Allocate's 72 dots an inch.
constexpr unsigned kDefaultDotsPerMeter = 2835;

// The library's loader hands libjpeg the file this many bytes at a time;
// where a window ends decides how libjpeg-turbo's Huffman decoder meets
// damaged data (its fast path wants many bytes at hand), and so which
// reports it makes.
constexpr std::size_t kSourceWindow = 4096;

// A source of the file's bytes in memory, given in the library's windows.
struct WindowSource {
  jpeg_source_mgr manager{};
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t given = 0;  // bytes handed over so far
  bool started = false;
};

WindowSource* SourceOf(j_decompress_ptr info) { return reinterpret_cast<WindowSource*>(info->src); }

void StartSource(j_decompress_ptr info) { SourceOf(info)->started = false; }

// As libjpeg's own sources: at the end of the file, a warning and an end marker.
boolean FillSource(j_decompress_ptr info) {
  static const JOCTET kEndOfImage[] = {0xFF, JPEG_EOI};
  WindowSource* source = SourceOf(info);
  std::size_t bytes = std::min(kSourceWindow, source->size - source->given);
  if (bytes == 0) {
    if (!source->started) {
      ERREXIT(info, JERR_INPUT_EMPTY);
    }
    WARNMS(info, JWRN_JPEG_EOF);
    source->manager.next_input_byte = kEndOfImage;
    source->manager.bytes_in_buffer = 2;
  } else {
    source->manager.next_input_byte = source->data + source->given;
    source->manager.bytes_in_buffer = bytes;
    source->given += bytes;
  }
  source->started = true;
  return TRUE;
}

void SkipSource(j_decompress_ptr info, long bytes) {
  if (bytes <= 0) {
    return;
  }
  jpeg_source_mgr* manager = info->src;
  while (static_cast<std::size_t>(bytes) > manager->bytes_in_buffer) {
    bytes -= static_cast<long>(manager->bytes_in_buffer);
    (*manager->fill_input_buffer)(info);
  }
  manager->next_input_byte += bytes;
  manager->bytes_in_buffer -= static_cast<std::size_t>(bytes);
}

void TermSource(j_decompress_ptr) {}

// One decompression and what its reports go to. error_exit must be the
// first member: libjpeg hands its handlers the jpeg_error_mgr alone.
struct Decompression {
  jpeg_error_mgr error{};
  jpeg_decompress_struct info{};
  std::jmp_buf failed{};
  WindowSource source;
  const std::function<void(const char*)>* libraryMessage = nullptr;
  bool reported = false;  // any report made
};

Decompression* Of(j_common_ptr info) {
  return reinterpret_cast<Decompression*>(reinterpret_cast<char*>(info->err) -
                                          offsetof(Decompression, error));
}

void OutputMessage(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  Decompression* decompression = Of(info);
  decompression->reported = true;
  if (decompression->libraryMessage != nullptr && *decompression->libraryMessage) {
    (*decompression->libraryMessage)(text);
  }
}

// As the library's loader: each error is reported, and all but an unknown
// marker (which libjpeg then skips) end the decoding.
void ErrorExit(j_common_ptr info) {
  (*info->err->output_message)(info);
  if (info->err->msg_code != JERR_UNKNOWN_MARKER) {
    std::longjmp(Of(info)->failed, 1);
  }
}

// Sets up decompression to read data (from memory alone, so that it runs
// inside the decoder's seccomp filter), its markers saved as the library's
// loader saves them to read its metadata.
void Begin(Decompression* decompression, const std::uint8_t* data, std::size_t size) {
  jpeg_std_error(&decompression->error);
  decompression->error.error_exit = ErrorExit;
  decompression->error.output_message = OutputMessage;
  decompression->info.err = &decompression->error;
  jpeg_create_decompress(&decompression->info);
  WindowSource& source = decompression->source;
  source.data = data;
  source.size = size;
  source.manager.init_source = StartSource;
  source.manager.fill_input_buffer = FillSource;
  source.manager.skip_input_data = SkipSource;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = TermSource;
  decompression->info.src = &source.manager;
  jpeg_save_markers(&decompression->info, JPEG_COM, 0xFFFF);
  for (int marker = 0; marker < 16; ++marker) {
    jpeg_save_markers(&decompression->info, JPEG_APP0 + marker, 0xFFFF);
  }
}

bool Starts(const jpeg_saved_marker_ptr marker, const char* identifier, std::size_t bytes) {
  return marker->data_length >= bytes && std::memcmp(marker->data, identifier, bytes) == 0;
}

// Whether every marker before the first scan is one whose content the library
// only stores (a JFIF header, an ICC profile, XMP, a comment). The rest it
// parses, and might report on; its Exif reader even crashes on some damaged
// Exif blocks, which this decoder could not repeat.
bool OnlyStoredMarkers(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    bool stored =
        marker->marker == JPEG_COM ||
        (marker->marker == JPEG_APP0 && Starts(marker, "JFIF\0", 5)) ||
        (marker->marker == JPEG_APP0 + 2 && Starts(marker, "ICC_PROFILE\0", 12)) ||
        (marker->marker == JPEG_APP0 + 1 && Starts(marker, "http://ns.adobe.com/xap/1.0/\0", 29));
    if (!stored) {
      return false;
    }
  }
  return true;
}

unsigned DotsPerMeter(std::uint8_t unit, std::uint16_t density) {
  switch (unit) {
    case 1:  // dots an inch
      return static_cast<unsigned>(density / 0.0254 + 0.5);
    case 2:  // dots a centimetre
      return density * 100u;
    default:
      return kDefaultDotsPerMeter;
  }
}

// The layout of the header read into info, or false when it is not one of
// this decoder's.
bool LayoutOf(const jpeg_decompress_struct& info, JpegRowLayout* layout) {
  bool grey = info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE;
  bool colour = info.num_components == 3 && info.jpeg_color_space == JCS_YCbCr;
  if ((!grey && !colour) || info.saw_Adobe_marker || !OnlyStoredMarkers(info) ||
      info.image_width == 0 || info.image_height == 0) {
    return false;
  }
  unsigned bitsPerPixel = grey ? 8 : 24;
  std::uint64_t pitch = (std::uint64_t{info.image_width} * bitsPerPixel + 31) / 32 * 4;
  if (std::uint64_t{info.image_width} * bitsPerPixel >= (std::uint64_t{1} << 32)) {
    return false;
  }
  layout->width = info.image_width;
  layout->height = info.image_height;
  layout->bitsPerPixel = bitsPerPixel;
  layout->pitch = static_cast<std::uint32_t>(pitch);
  layout->colourType = grey ? FIC_MINISBLACK : FIC_RGB;
  layout->dotsPerMeterX = DotsPerMeter(info.density_unit, info.X_density);
  layout->dotsPerMeterY = DotsPerMeter(info.density_unit, info.Y_density);
  return true;
}

bool SameLayout(const JpegRowLayout& one, const JpegRowLayout& other) {
  return one.width == other.width && one.height == other.height &&
         one.bitsPerPixel == other.bitsPerPixel && one.pitch == other.pitch &&
         one.colourType == other.colourType && one.dotsPerMeterX == other.dotsPerMeterX &&
         one.dotsPerMeterY == other.dotsPerMeterY;
}

// Reads the header into decompression; false when the library reports
// anything about it or it is not one of this decoder's.
bool ReadHeader(Decompression* decompression, JpegRowLayout* layout) {
  jpeg_read_header(&decompression->info, TRUE);
  // The library's loader reads the ICC profile, which can report a bad marker.
  JOCTET* profile = nullptr;
  unsigned int profileBytes = 0;
  if (jpeg_read_icc_profile(&decompression->info, &profile, &profileBytes)) {
    std::free(profile);
  }
  return !decompression->reported && LayoutOf(decompression->info, layout);
}

}  // namespace

bool ReadJpegRowLayout(const std::uint8_t* data, std::size_t size, JpegRowLayout* layout) {
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8 || size > 0xFFFFFFFFu ||
      !FindJpegThumbnails(data, size).empty()) {
    return false;
  }
  Decompression decompression;
  Begin(&decompression, data, size);
  bool mine = false;
  if (setjmp(decompression.failed) == 0) {
    mine = ReadHeader(&decompression, layout);
  }
  jpeg_destroy_decompress(&decompression.info);
  return mine;
}

JpegRowsEnd DecodeJpegRows(const std::uint8_t* data, std::size_t size, const JpegRowLayout& layout,
                           std::uint8_t* bits, const std::function<void(std::uint32_t)>& rowsFinal,
                           const std::function<void(const char*)>& libraryMessage) {
  if (size < 2 || size > 0xFFFFFFFFu) {
    return JpegRowsEnd::kDeclined;
  }
  // Rows go in bits from the end, bottom up; each call of rowsFinal comes after
  // at least step more rows, so there are at most kMostRowReports before the last.
  std::uint32_t step = std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>((std::uint64_t{layout.height} + kMostRowReports - 1) /
                                    kMostRowReports));
  JSAMPROW rows[64];
  const std::uint32_t rowsACall = std::min<std::uint32_t>(step, 64);
  Decompression decompression;
  Begin(&decompression, data, size);
  volatile JpegRowsEnd end = JpegRowsEnd::kDeclined;
  if (setjmp(decompression.failed) == 0) {
    JpegRowLayout header;
    if (ReadHeader(&decompression, &header) && SameLayout(header, layout)) {
      decompression.libraryMessage = &libraryMessage;
      jpeg_decompress_struct& info = decompression.info;
      info.dct_method = JDCT_IFAST;
      info.do_fancy_upsampling = FALSE;
      info.out_color_space = layout.bitsPerPixel == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
      end = JpegRowsEnd::kFailed;
      jpeg_start_decompress(&info);
      // libjpeg decodes at the header's size, into rows of the layout's pixels.
      if (info.output_width != layout.width || info.output_height != layout.height ||
          info.output_components * 8 != static_cast<int>(layout.bitsPerPixel)) {
        std::longjmp(decompression.failed, 1);
      }
      std::uint32_t reported = 0;
      while (info.output_scanline < info.output_height) {
        std::uint32_t wanted = std::min(rowsACall, info.output_height - info.output_scanline);
        for (std::uint32_t i = 0; i < wanted; ++i) {
          std::size_t stored = layout.height - 1 - (info.output_scanline + i);
          rows[i] = bits + stored * layout.pitch;
        }
        if (jpeg_read_scanlines(&info, rows, wanted) == 0) {
          break;  // a source that cannot suspend never gets here
        }
        if (info.output_scanline - reported >= step || info.output_scanline == info.output_height) {
          reported = info.output_scanline;
          if (rowsFinal) {
            rowsFinal(reported);
          }
        }
      }
      // As the library's loader, the rest of the file up to its end marker is
      // read too, which may report, or fail, after the last row.
      if (info.output_scanline == info.output_height) {
        jpeg_finish_decompress(&info);
        end = JpegRowsEnd::kDecoded;
      }
    }
  }
  jpeg_destroy_decompress(&decompression.info);
  return end;
}
