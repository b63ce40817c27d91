#include "FastTiffWriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "LzwEncoder.h"
#include "ReportLibraryMessage.h"
#include "TiffClients.h"

// The library's TIFF writer, with flags 0, writes an 8-bit or 24-bit bitmap
// as one LZW-compressed image: 18 tags, rows top-down in strips of
// TIFFDefaultStripSize rows, RGB order, horizontal differencing, strips
// from offset 8 on and the directory after them. Each strip is compressed
// on its own, so strips can be encoded anywhere: here every thread encodes
// chunks of consecutive strips straight from the bitmap with the project's
// LZW encoder (libtiff 4.5's code stream), and the caller's thread, between
// chunks of its own, copies the encoded strips into the output in order
// with TIFFWriteRawStrip. libtiff then lays the file out exactly as it does
// for the library.

namespace {

// Uncompressed bytes in a chunk of strips (at least one for each of the
// encoder's lanes, and a whole number of lanes' worth): large enough that handing chunks between threads
// costs next to nothing, small enough that the chunks in flight stay small.
constexpr std::uint64_t kChunkBytes = 64u << 10;

// Chunks in flight for each thread: enough that a thread that is late to
// wake or to write does not hold up the others.
constexpr unsigned kChunksPerThread = 3;

// Each thread holds some 650 KB (its encoder's tables, its chunks in
// flight): one for every 1 MiB of image keeps them within half of a small
// image (a tenth of a run that resized it) and a few percent of a large
// one, and saves a 2000 x 1500 colour image on nine threads.
constexpr std::uint64_t kBytesPerWorker = 1u << 20;

// The test hook: worker starts left before they fail (negative: no limit).
std::atomic<int> workerStartsLeft{-1};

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
  std::uint64_t stripRoom;    // encoded bytes a strip may take
};

// The library stores inches as whole numbers of dots.
float DotsPerInch(unsigned dotsPerMeter) {
  return static_cast<float>(static_cast<unsigned>(0.5 + 0.0254 * dotsPerMeter));
}

// The library's tags.
void SetTags(TIFF* tiff, const Layout& layout) {
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, layout.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, UINT32_MAX));
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, DotsPerInch(FreeImage_GetDotsPerMeterX(layout.image)));
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, DotsPerInch(FreeImage_GetDotsPerMeterY(layout.image)));
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
}

// A chunk's strips, encoded into one buffer, each at a room of its own.
struct EncodedChunk {
  std::vector<std::uint8_t> bytes;
  std::vector<LzwStrip> strips;
};

void EncodeChunk(const Layout& layout, std::uint32_t chunk, LzwStripEncoder& encoder,
                 EncodedChunk* encoded) {
  const std::uint32_t firstStrip = chunk * layout.stripsPerChunk;
  const std::uint32_t count = std::min(layout.strips - firstStrip, layout.stripsPerChunk);
  // The TIFF's top row is the bitmap's last: its rows run downwards in memory.
  LzwRowLayout rows;
  rows.width = layout.width;
  rows.samples = layout.samples;
  rows.pitch = -static_cast<std::ptrdiff_t>(FreeImage_GetPitch(layout.image));
  encoded->strips.resize(count);
  for (std::uint32_t s = 0; s < count; ++s) {
    const std::uint32_t firstRow = (firstStrip + s) * layout.rowsPerStrip;
    LzwStrip& strip = encoded->strips[s];
    strip.top = FreeImage_GetScanLine(layout.image, static_cast<int>(layout.height - 1 - firstRow));
    strip.rows = std::min(layout.rowsPerStrip, layout.height - firstRow);
    strip.out = encoded->bytes.data() + s * layout.stripRoom;
  }
  encoder.Encode(rows, encoded->strips.data(), count);
}

// Writes one chunk's strips into the output; false once the output failed.
bool WriteChunk(TIFF* output, const Layout& layout, std::uint32_t chunk,
                const EncodedChunk& encoded, StreamTiffFile* file) {
  std::uint32_t strip = chunk * layout.stripsPerChunk;
  for (const LzwStrip& encodedStrip : encoded.strips) {
    if (TIFFWriteRawStrip(output, strip++, encodedStrip.out,
                          static_cast<tmsize_t>(encodedStrip.encodedBytes)) < 0) {
      return false;
    }
  }
  StartWriteback(file);
  return file->error == 0;
}

// Encodes chunks on workers and on the caller's thread, at most `window`
// ahead of the one the caller writes next, each straight into the slot it
// is written from.
class ChunkPipeline {
 public:
  // Starts as many of `workers` as the system allows (none at all is
  // fine: the caller's thread then encodes every chunk). Throws
  // std::bad_alloc.
  ChunkPipeline(const Layout& layout, unsigned workers)
      : layout_(layout), window_(kChunksPerThread * (workers + 1)), slots_(window_) {
    for (Slot& slot : slots_) {
      slot.encoded.bytes.resize(layout.stripsPerChunk * layout.stripRoom);
      slot.encoded.strips.reserve(layout.stripsPerChunk);
    }
    for (unsigned w = 0; w < workers; ++w) {
      if (!StartWorker()) {
        break;
      }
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

  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }

  // The next chunk in order, once encoded, with chunks encoded on this
  // thread meanwhile. It stays the caller's until Release.
  const EncodedChunk& Take(std::uint32_t chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[chunk % window_];
    while (slot.ready != chunk + 1) {
      if (CanClaim()) {
        EncodeClaimed(lock, encoder_);
      } else {
        chunkDone_.wait(lock);
      }
    }
    return slot.encoded;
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

  bool StartWorker() {
    try {
      const int left = workerStartsLeft.load();
      if (left == 0) {  // as std::thread reports a thread the system refused
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads_.emplace_back([this] { Work(); });
      if (left > 0) {
        workerStartsLeft = left - 1;
      }
      return true;
    } catch (const std::system_error&) {
      return false;  // the threads there are share the work
    }
  }

  bool CanClaim() const {
    return nextToEncode_ < layout_.chunks && nextToEncode_ < nextToWrite_ + window_;
  }

  // Encodes the next chunk, unlocked meanwhile. Called locked, with
  // CanClaim true: the chunk's slot is free, as every chunk a window before
  // it has been written.
  void EncodeClaimed(std::unique_lock<std::mutex>& lock, LzwStripEncoder& encoder) {
    const std::uint32_t chunk = nextToEncode_++;
    Slot& slot = slots_[chunk % window_];
    lock.unlock();
    EncodeChunk(layout_, chunk, encoder, &slot.encoded);
    lock.lock();
    slot.ready = chunk + 1;
  }

  void Work() {
    LzwStripEncoder* encoder = nullptr;
    try {
      encoder = new LzwStripEncoder;
    } catch (const std::bad_alloc&) {
      return;  // the other threads do the work
    }
    std::unique_ptr<LzwStripEncoder> owned(encoder);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      spaceFree_.wait(lock, [&] { return stopped_ || nextToEncode_ >= layout_.chunks || CanClaim(); });
      if (stopped_ || nextToEncode_ >= layout_.chunks) {
        return;
      }
      const std::uint32_t chunk = nextToEncode_;
      EncodeClaimed(lock, *owned);
      if (chunk == nextToWrite_) {
        chunkDone_.notify_one();
      }
    }
  }

  const Layout& layout_;
  const std::uint32_t window_;
  std::vector<Slot> slots_;
  LzwStripEncoder encoder_;  // the caller's
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable chunkDone_;  // the caller waits for its next chunk
  std::condition_variable spaceFree_;  // workers wait for room in the window
  std::uint32_t nextToEncode_ = 0;
  std::uint32_t nextToWrite_ = 0;
  bool stopped_ = false;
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
  SetTags(output, layout);
  TIFFGetField(output, TIFFTAG_ROWSPERSTRIP, &layout.rowsPerStrip);
  layout.rowsPerStrip = std::min(layout.rowsPerStrip, layout.height);
  layout.strips = TIFFNumberOfStrips(output);
  const std::uint64_t stripBytes = std::uint64_t{layout.rowsPerStrip} * layout.rowBytes;
  layout.stripRoom = LzwEncodedBound(stripBytes);
  const std::uint64_t perChunk = std::max<std::uint64_t>(kLzwLanes, kChunkBytes / stripBytes);
  layout.stripsPerChunk = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(perChunk - perChunk % kLzwLanes, layout.strips));
  layout.chunks = (layout.strips + layout.stripsPerChunk - 1) / layout.stripsPerChunk;

  // The caller's thread encodes too, between the chunks it writes.
  const std::uint64_t imageBytes = std::uint64_t{layout.rowBytes} * layout.height;
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(
      {threads > 0 ? threads - 1 : 0, imageBytes / kBytesPerWorker, layout.chunks - 1}));
  bool ok = true;
  try {
    ChunkPipeline pipeline(layout, workers);
    for (std::uint32_t chunk = 0; ok && chunk < layout.chunks; ++chunk) {
      ok = WriteChunk(output, layout, chunk, pipeline.Take(chunk), &file);
      pipeline.Release(chunk);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    TIFFCleanup(output);  // a directory after a failed write would only fail again
    return file.error != 0 ? file.error : -1;
  }
  TIFFClose(output);
  return file.error != 0 ? file.error : 0;
}

void FailWorkerStartsAfterForTesting(int allowed) { workerStartsLeft = allowed; }
