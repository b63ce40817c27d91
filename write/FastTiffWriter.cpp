#include "FastTiffWriter.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "ReportLibraryMessage.h"
#include "TiffClients.h"

// The library's TIFF writer, with flags 0, writes an 8-bit or 24-bit bitmap
// as one LZW-compressed image: 18 tags, rows top-down in strips of
// TIFFDefaultStripSize rows, RGB order, horizontal differencing, strips
// from offset 8 on and the directory after them. Each strip is compressed
// on its own, so strips can be encoded anywhere: here workers encode chunks
// of consecutive strips, each into a small TIFF in memory of its own, and
// the caller's thread copies the compressed strips into the output in order
// with TIFFWriteRawStrip. libtiff then lays the file out exactly as it does
// for the library.

namespace {

// Uncompressed bytes in a chunk of strips (at least one strip): large enough
// that handing chunks between threads costs next to nothing, small enough
// that the chunks in flight stay a few megabytes.
constexpr std::uint64_t kChunkBytes = 32u << 10;

// Each worker holds some 170 KB (its rows, its chunks in flight, libtiff's
// encoder): one for every 1.5 MiB of image keeps them within about 5% of
// the image (and of a run's memory).
constexpr std::uint64_t kBytesPerWorker = 3u << 19;

struct Layout {
  FIBITMAP* image;
  std::uint32_t width;
  std::uint32_t height;
  std::uint16_t samples;      // 1 or 3
  std::uint16_t photometric;
  std::uint32_t rowBytes;     // of a TIFF row: no fill
  std::uint32_t rowsPerStrip;
  std::uint32_t strips;
  std::uint32_t stripsPerChunk;
  std::uint32_t chunks;
};

// The library stores inches as whole numbers of dots.
float DotsPerInch(unsigned dotsPerMeter) {
  return static_cast<float>(static_cast<unsigned>(0.5 + 0.0254 * dotsPerMeter));
}

// The library's tags, for an image (or band of one) of height rows.
void SetTags(TIFF* tiff, const Layout& layout, std::uint32_t height, bool rowsPerStripKnown) {
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
               rowsPerStripKnown ? layout.rowsPerStrip : TIFFDefaultStripSize(tiff, UINT32_MAX));
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, DotsPerInch(FreeImage_GetDotsPerMeterX(layout.image)));
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, DotsPerInch(FreeImage_GetDotsPerMeterY(layout.image)));
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
}

// TIFF rows firstRow .. firstRow + rows - 1 (the top line is row 0, the
// bitmap's last), colour samples in RGB order.
void CopyRows(const Layout& layout, std::uint32_t firstRow, std::uint32_t rows,
              std::uint8_t* out) {
  for (std::uint32_t r = 0; r < rows; ++r, out += layout.rowBytes) {
    const BYTE* line =
        FreeImage_GetScanLine(layout.image, static_cast<int>(layout.height - 1 - (firstRow + r)));
    if (layout.samples == 1) {
      std::memcpy(out, line, layout.rowBytes);
      continue;
    }
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      out[3 * x] = line[3 * x + FI_RGBA_RED];
      out[3 * x + 1] = line[3 * x + FI_RGBA_GREEN];
      out[3 * x + 2] = line[3 * x + FI_RGBA_BLUE];
    }
  }
}

// A chunk's strips, compressed: the memory file they were encoded into and
// where in it each one lies.
struct EncodedChunk {
  MemoryTiffFile file;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> strips;  // offset, bytes
};

bool EncodeChunk(const Layout& layout, std::uint32_t chunk, std::vector<std::uint8_t>* rows,
                 EncodedChunk* encoded) {
  const std::uint32_t firstStrip = chunk * layout.stripsPerChunk;
  const std::uint32_t endStrip = std::min(layout.strips, firstStrip + layout.stripsPerChunk);
  const std::uint32_t firstRow = firstStrip * layout.rowsPerStrip;
  const std::uint32_t rowCount =
      std::min<std::uint64_t>(layout.height, std::uint64_t{endStrip} * layout.rowsPerStrip) -
      firstRow;
  rows->resize(std::size_t{rowCount} * layout.rowBytes);
  CopyRows(layout, firstRow, rowCount, rows->data());

  // The buffers keep their capacity from chunk to chunk: no allocation, and
  // no page faults, once the pipeline runs.
  encoded->file.bytes.clear();
  encoded->file.position = 0;
  encoded->strips.clear();
  TIFF* tiff = OpenMemoryTiff(&encoded->file);
  if (!tiff) {
    return false;
  }
  SetTags(tiff, layout, rowCount, true);
  bool ok = true;
  const std::size_t stripBytes = std::size_t{layout.rowsPerStrip} * layout.rowBytes;
  for (std::uint32_t s = 0; ok && s < endStrip - firstStrip; ++s) {
    const std::size_t begin = s * stripBytes;
    const std::size_t bytes = std::min(stripBytes, rows->size() - begin);
    ok = TIFFWriteEncodedStrip(tiff, s, rows->data() + begin, static_cast<tmsize_t>(bytes)) >= 0;
    if (ok) {
      encoded->strips.emplace_back(TIFFGetStrileOffset(tiff, s), TIFFGetStrileByteCount(tiff, s));
    }
  }
  TIFFCleanup(tiff);  // the directory is not needed
  return ok;
}

// Writes one chunk's strips into the output; false once the output failed.
bool WriteChunk(TIFF* output, const Layout& layout, std::uint32_t chunk,
                EncodedChunk& encoded, StreamTiffFile* file) {
  std::uint32_t strip = chunk * layout.stripsPerChunk;
  for (const auto& [offset, bytes] : encoded.strips) {
    if (TIFFWriteRawStrip(output, strip++, encoded.file.bytes.data() + offset,
                          static_cast<tmsize_t>(bytes)) < 0) {
      return false;
    }
  }
  StartWriteback(file);
  return file->error == 0;
}

// Encodes chunks on workers, at most `window` ahead of the one the caller's
// thread writes next, each straight into the slot it is read from.
class ChunkPipeline {
 public:
  ChunkPipeline(const Layout& layout, unsigned workers)
      : layout_(layout), window_(workers + workers / 2 + 1), slots_(window_) {
    for (unsigned w = 0; w < workers; ++w) {
      threads_.emplace_back([this] { Work(); });
    }
  }

  ~ChunkPipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    spaceFree_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  // The next chunk in order, once encoded; nullptr if encoding failed. It
  // stays the caller's until Release.
  EncodedChunk* Take(std::uint32_t chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[chunk % window_];
    chunkDone_.wait(lock, [&] { return slot.ready == chunk + 1 || failed_; });
    return failed_ ? nullptr : &slot.encoded;
  }

  // Frees the chunk's slot: room for one more chunk, so one worker is woken
  // (waking them all, most to sleep again, costs more than the work).
  void Release(std::uint32_t chunk) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[chunk % window_].ready = 0;
      nextToWrite_ = chunk + 1;
    }
    spaceFree_.notify_one();
  }

 private:
  struct Slot {
    std::uint32_t ready = 0;  // the chunk it holds, plus 1, once encoded
    EncodedChunk encoded;
  };

  void Work() {
    std::vector<std::uint8_t> rows;
    while (true) {
      std::unique_lock<std::mutex> lock(mutex_);
      spaceFree_.wait(lock, [&] {
        return stopped_ || failed_ || nextToEncode_ >= layout_.chunks ||
               nextToEncode_ < nextToWrite_ + window_;
      });
      if (stopped_ || failed_ || nextToEncode_ >= layout_.chunks) {
        return;
      }
      const std::uint32_t chunk = nextToEncode_++;
      // Free: every chunk a window before this one has been written.
      Slot& slot = slots_[chunk % window_];
      lock.unlock();

      const bool ok = EncodeChunk(layout_, chunk, &rows, &slot.encoded);
      lock.lock();
      failed_ = failed_ || !ok;
      slot.ready = chunk + 1;
      const bool wanted = !ok || chunk == nextToWrite_;
      lock.unlock();
      if (wanted) {
        chunkDone_.notify_one();
      }
    }
  }

  const Layout& layout_;
  const std::uint32_t window_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable chunkDone_;  // the caller waits for its next chunk
  std::condition_variable spaceFree_;  // workers wait for room in the window
  std::uint32_t nextToEncode_ = 0;
  std::uint32_t nextToWrite_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
};

// Reports the first error of the output file and drops the rest: once a
// write has failed, every later step fails the same way.
int ReportFirstError(TIFF*, void* reported, const char* module, const char* format,
                     va_list args) {
  bool& already = *static_cast<bool*>(reported);
  if (!already) {
    already = true;
    ReportTiffError(module, format, args);
  }
  return 1;
}

bool IsGreyRamp(FIBITMAP* image) {
  const FREE_IMAGE_COLOR_TYPE type = FreeImage_GetColorType(image);
  return type == FIC_MINISBLACK || type == FIC_MINISWHITE;
}

bool HasMetadata(FIBITMAP* image) {
  for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model) {
    if (FreeImage_GetMetadataCount(static_cast<FREE_IMAGE_MDMODEL>(model), image) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool CanWriteFastTiff(FIBITMAP* image) {
  const unsigned bpp = FreeImage_GetBPP(image);
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(image);
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_HasPixels(image) &&
         FreeImage_GetWidth(image) > 0 && FreeImage_GetHeight(image) > 0 &&
         (bpp == 24 || (bpp == 8 && IsGreyRamp(image))) && !FreeImage_IsTransparent(image) &&
         !FreeImage_GetThumbnail(image) && (!profile || profile->size == 0) &&
         !HasMetadata(image);
}

int WriteFastTiff(FIBITMAP* image, std::FILE* stream, const char* name, unsigned threads) {
  StreamTiffFile file{stream};
  bool reported = false;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    return -1;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, ReportFirstError, &reported);
  TIFF* output = OpenStreamTiff(&file, name, options);
  TIFFOpenOptionsFree(options);
  if (!output) {
    return file.error != 0 ? file.error : -1;
  }

  Layout layout{};
  layout.image = image;
  layout.width = FreeImage_GetWidth(image);
  layout.height = FreeImage_GetHeight(image);
  layout.samples = FreeImage_GetBPP(image) == 24 ? 3 : 1;
  layout.photometric = layout.samples == 3 ? PHOTOMETRIC_RGB
                       : FreeImage_GetColorType(image) == FIC_MINISWHITE ? PHOTOMETRIC_MINISWHITE
                                                                         : PHOTOMETRIC_MINISBLACK;
  layout.rowBytes = layout.width * layout.samples;
  SetTags(output, layout, layout.height, false);
  TIFFGetField(output, TIFFTAG_ROWSPERSTRIP, &layout.rowsPerStrip);
  layout.strips = TIFFNumberOfStrips(output);
  const std::uint64_t stripBytes = std::uint64_t{layout.rowsPerStrip} * layout.rowBytes;
  layout.stripsPerChunk =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kChunkBytes / stripBytes));
  layout.chunks = (layout.strips + layout.stripsPerChunk - 1) / layout.stripsPerChunk;

  // The caller's thread keeps a CPU to itself to write with: a worker more
  // would stall the output whenever it took that CPU.
  const std::uint64_t imageBytes = std::uint64_t{layout.rowBytes} * layout.height;
  const unsigned workers =
      threads <= 1 ? 0
                   : static_cast<unsigned>(std::min<std::uint64_t>(
                         std::max(1u, threads - 1), imageBytes / kBytesPerWorker));
  bool ok = true;
  if (workers == 0) {
    std::vector<std::uint8_t> rows;
    EncodedChunk encoded;
    for (std::uint32_t chunk = 0; ok && chunk < layout.chunks; ++chunk) {
      ok = EncodeChunk(layout, chunk, &rows, &encoded) &&
           WriteChunk(output, layout, chunk, encoded, &file);
    }
  } else {
    ChunkPipeline pipeline(layout, workers);
    for (std::uint32_t chunk = 0; ok && chunk < layout.chunks; ++chunk) {
      EncodedChunk* encoded = pipeline.Take(chunk);
      ok = encoded && WriteChunk(output, layout, chunk, *encoded, &file);
      pipeline.Release(chunk);
    }
  }
  if (!ok) {
    TIFFCleanup(output);  // a directory after a failed write would only fail again
    return file.error != 0 ? file.error : -1;
  }
  TIFFClose(output);
  return file.error != 0 ? file.error : 0;
}
