#include "FastTiffWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <tiffio.h>

#include "AvailableMemory.h"
#include "LzwEncoder.h"
#include "ReportLibraryMessage.h"
#include "StartThreads.h"
#include "TiffClients.h"

// The library's TIFF writer, with flags 0, writes an 8-bit or 24-bit bitmap
// as one LZW-compressed image: 18 tags, rows top-down in strips of
// TIFFDefaultStripSize rows, RGB order, horizontal differencing, strips
// from offset 8 on and the directory after them. Each strip is compressed
// on its own, so strips can be encoded anywhere: here every thread fills the
// rows of a chunk of strips and encodes them with the project's LZW encoder
// (libtiff 4.5's code stream), and the caller's thread, between chunks of
// its own, copies the encoded strips into the output in order with
// TIFFWriteRawStrip. libtiff then lays the file out exactly as it does for
// the library.
//
// Words used below:
// - strip: the rows libtiff compresses on their own;
// - chunk: consecutive strips that one thread fills and encodes in one go;
// - window: the chunks that may be in flight at once, from the next one the
//   caller writes on; each place in it has a chunk buffer;
// - chunk buffer: where one chunk's strips are encoded, a strip buffer of
//   LzwEncodedBound bytes a strip;
// - spare buffer: a chunk buffer in no place of the window, for the caller
//   to encode a late chunk again into while its worker still holds its own.

namespace {

using Clock = std::chrono::steady_clock;

// Uncompressed bytes in a chunk (a whole number of the encoder's lanes, at
// least one strip for each): large enough that handing chunks between
// threads costs next to nothing, small enough that the chunk the file waits
// for does not hold it up for long.
constexpr std::uint64_t kChunkBytes = 32u << 10;

// Chunks in flight for each thread: enough that a thread that is late to
// wake or to write does not hold up the others.
constexpr unsigned kChunksPerThread = 4;

// Spare buffers where there are workers (the caller alone is never late).
constexpr unsigned kSpareBuffers = 4;

// The window's chunks: the caller alone writes each chunk as soon as it has
// encoded it, and needs one.
unsigned WindowChunks(unsigned workers) {
  return workers == 0 ? 1 : kChunksPerThread * (workers + 1);
}
unsigned SpareBuffers(unsigned workers) { return workers == 0 ? 0 : kSpareBuffers; }

// One worker at most for every this many bytes of picture: a worker's own
// memory is about as much (docs/writer.md), which a small picture need not
// spend.
constexpr std::uint64_t kBytesPerWorker = 768u << 10;

// Some 510 KB of tables and the encoder's own state, rounded up.
constexpr std::uint64_t kEncoderBytes = 640u << 10;

// The least a thread's stack is counted as: glibc's default, which is also
// what it takes where the default cannot be read (an unlimited stack).
constexpr std::uint64_t kFallbackStackBytes = 8u << 20;

// The output goes to the stream in blocks of this size: few system calls,
// and little left to write once the last strip is encoded.
constexpr std::size_t kGatherBytes = 128u << 10;

// How long a chunk takes to encode, until one has been timed: as on a slow
// CPU.
constexpr double kSlowBytesPerSecond = 20e6;

// The test hooks: attempts left before they fail (negative: no limit), and
// how many then fail.
std::atomic<int> allocationsBeforeFailure{-1};
std::atomic<int> allocationsToFail{0};
std::atomic<int> stallMilliseconds{0};
std::atomic<unsigned> lateChunksEncodedAgain{0};

// Counts down a hook's attempts left; false once there are none.
bool TakeAttempt(std::atomic<int>& left) {
  int value = left.load();
  while (value > 0 && !left.compare_exchange_weak(value, value - 1)) {
  }
  return value != 0;
}

// For the test hook: whether this allocation is one to fail.
bool AllocationFails() {
  if (TakeAttempt(allocationsBeforeFailure)) {
    return false;
  }
  int value = allocationsToFail.load();
  while (value > 0 && !allocationsToFail.compare_exchange_weak(value, value - 1)) {
  }
  if (value > 0) {
    return true;
  }
  allocationsBeforeFailure = -1;  // all the failures asked for have come
  return false;
}

// Bytes left unset: every byte is written before it is read, and memory
// not yet written costs nothing. Throws std::bad_alloc.
std::unique_ptr<std::uint8_t[]> AllocateBytes(std::uint64_t bytes) {
  if (AllocationFails() || bytes > SIZE_MAX) {
    throw std::bad_alloc();
  }
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
}

struct Layout {
  const TiffPicture* picture;
  std::uint16_t samples;  // 1 or 3
  std::uint16_t photometric;
  std::uint32_t rowBytes;  // of a TIFF row: no fill
  std::uint32_t rowsPerStrip;
  std::uint32_t strips;
  std::uint32_t stripsPerChunk;
  std::uint32_t chunks;
  std::uint64_t stripBound;  // encoded bytes a strip may take
  std::uint64_t chunkRowBytes;
};

// libtiff's TIFFDefaultStripSize: 8 KiB of rows, at least one.
std::uint32_t DefaultRowsPerStrip(std::uint64_t rowBytes) {
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, 8192 / std::max<std::uint64_t>(rowBytes, 1)));
}

std::uint32_t StripsPerChunk(std::uint64_t stripBytes, std::uint32_t strips) {
  const std::uint64_t perChunk = std::max<std::uint64_t>(kLzwLanes, kChunkBytes / stripBytes);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(perChunk - perChunk % kLzwLanes, strips));
}

Layout LayOut(const TiffPicture& picture, std::uint32_t rowsPerStrip) {
  Layout layout{};
  layout.picture = &picture;
  layout.samples = picture.bpp == 24 ? 3 : 1;
  layout.photometric = layout.samples == 3  ? PHOTOMETRIC_RGB
                       : picture.minIsWhite ? PHOTOMETRIC_MINISWHITE
                                            : PHOTOMETRIC_MINISBLACK;
  layout.rowBytes = picture.width * layout.samples;
  layout.rowsPerStrip = std::min(rowsPerStrip, picture.height);
  layout.strips = (picture.height + layout.rowsPerStrip - 1) / layout.rowsPerStrip;
  const std::uint64_t stripBytes = std::uint64_t{layout.rowsPerStrip} * layout.rowBytes;
  layout.stripBound = LzwEncodedBound(stripBytes);
  layout.stripsPerChunk = StripsPerChunk(stripBytes, layout.strips);
  layout.chunks = (layout.strips + layout.stripsPerChunk - 1) / layout.stripsPerChunk;
  layout.chunkRowBytes = std::uint64_t{layout.stripsPerChunk} * stripBytes;
  return layout;
}

// The memory of one encoding thread more: its encoder and rows, and the
// chunk buffers of its share of the window.
std::uint64_t WorkerBytes(const Layout& layout) {
  return kEncoderBytes + layout.chunkRowBytes +
         kChunksPerThread * std::uint64_t{layout.stripsPerChunk} * layout.stripBound;
}

// The library stores inches as whole numbers of dots.
float DotsPerInch(unsigned dotsPerMeter) {
  return static_cast<float>(static_cast<unsigned>(0.5 + 0.0254 * dotsPerMeter));
}

// The library's tags.
void SetTags(TIFF* tiff, const TiffPicture& picture, const Layout& layout) {
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, UINT32_MAX));
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, DotsPerInch(picture.dotsPerMeterX));
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, DotsPerInch(picture.dotsPerMeterY));
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
}

// What a thread encodes with: its LZW tables and the rows of its chunk.
struct ChunkEncoder {
  std::unique_ptr<LzwStripEncoder> lzw;
  std::unique_ptr<std::uint8_t[]> rows;  // chunkRowBytes, top row first
};

// Throws std::bad_alloc.
ChunkEncoder NewChunkEncoder(const Layout& layout) {
  if (AllocationFails()) {
    throw std::bad_alloc();
  }
  ChunkEncoder encoder;
  encoder.lzw = std::make_unique<LzwStripEncoder>();
  encoder.rows = AllocateBytes(layout.chunkRowBytes);
  return encoder;
}

// A chunk's strips, encoded into its chunk buffer.
struct EncodedChunk {
  std::uint8_t* bytes = nullptr;  // stripsPerChunk strip buffers of stripBound bytes
  LzwStrip* strips = nullptr;     // stripsPerChunk of them
  std::uint32_t count = 0;
  bool filled = false;     // false: its rows could not be had
  bool abandoned = false;  // written from another: free it once encoded
};

// Fills the chunk's rows into the encoder's own buffer, top row first, and
// encodes its strips.
void EncodeChunk(const Layout& layout, std::uint32_t chunk, ChunkEncoder& encoder,
                 EncodedChunk* encoded) {
  const TiffPicture& picture = *layout.picture;
  const std::uint32_t firstStrip = chunk * layout.stripsPerChunk;
  encoded->count = std::min(layout.strips - firstStrip, layout.stripsPerChunk);
  const std::uint32_t topRow = firstStrip * layout.rowsPerStrip;  // counted from the top
  const std::uint32_t rows =
      std::min(encoded->count * layout.rowsPerStrip, picture.height - topRow);
  // The TIFF's top row is the picture's last: rows are filled downwards.
  std::uint8_t* top = encoder.rows.get();
  encoded->filled = picture.fillRows(picture.height - topRow - rows, rows,
                                     top + std::uint64_t{rows - 1} * layout.rowBytes,
                                     -static_cast<std::ptrdiff_t>(layout.rowBytes));
  if (!encoded->filled) {
    return;
  }
  LzwRowLayout rowLayout;
  rowLayout.width = picture.width;
  rowLayout.samples = layout.samples;
  rowLayout.pitch = static_cast<std::ptrdiff_t>(layout.rowBytes);
  for (std::uint32_t s = 0; s < encoded->count; ++s) {
    const std::uint32_t stripRow = s * layout.rowsPerStrip;
    LzwStrip& strip = encoded->strips[s];
    strip.top = top + std::uint64_t{stripRow} * layout.rowBytes;
    strip.rows = std::min(layout.rowsPerStrip, rows - stripRow);
    strip.out = encoded->bytes + s * layout.stripBound;
  }
  encoder.lzw->Encode(rowLayout, encoded->strips, encoded->count);
}

// Writes one chunk's strips into the output; false once the output failed.
bool WriteChunk(TIFF* output, const Layout& layout, std::uint32_t chunk,
                const EncodedChunk& encoded, StreamTiffFile* file) {
  const std::uint32_t firstStrip = chunk * layout.stripsPerChunk;
  for (std::uint32_t s = 0; s < encoded.count; ++s) {
    const LzwStrip& strip = encoded.strips[s];
    if (TIFFWriteRawStrip(output, firstStrip + s, strip.out,
                          static_cast<tmsize_t>(strip.encodedBytes)) < 0) {
      return false;
    }
  }
  StartWriteback(file);
  return file->error == 0;
}

// Encodes chunks on workers and on the caller's thread, at most a window
// ahead of the one the caller writes next, each straight into the chunk
// buffer of its place in the window.
//
// A worker the system stops for a while (other processes want its CPU)
// would hold up the whole file: once the chunk the caller writes next is
// late, the caller encodes it again itself, into a spare buffer, which then
// takes the place of the worker's in the window; the worker's becomes a
// spare once the worker is done.
class ChunkPipeline {
 public:
  // Starts as many of `workers` as the system allows (none at all is
  // fine: the caller's thread then encodes every chunk). Throws
  // std::bad_alloc, with no worker left running.
  ChunkPipeline(const Layout& layout, unsigned workers)
      : layout_(layout),
        window_(WindowChunks(workers)),
        chunkBytes_(std::uint64_t{layout.stripsPerChunk} * layout.stripBound),
        bufferBytes_(AllocateBytes((std::uint64_t{window_} + SpareBuffers(workers)) * chunkBytes_)),
        strips_(std::size_t{window_ + SpareBuffers(workers)} * layout.stripsPerChunk),
        buffers_(window_ + SpareBuffers(workers)),
        places_(window_) {
    // Never more spares than these: they are pushed back under the lock,
    // where nothing may throw.
    spares_.reserve(SpareBuffers(workers));
    for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
      buffers_[i].bytes = bufferBytes_.get() + i * chunkBytes_;
      buffers_[i].strips = strips_.data() + std::size_t{i} * layout.stripsPerChunk;
      if (i < window_) {
        places_[i].encoded = &buffers_[i];
      } else {
        spares_.push_back(&buffers_[i]);
      }
    }
    chunkTime_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(layout.chunkRowBytes) / kSlowBytesPerSecond));
    workers_ = StartThreads(
        workers, [this](unsigned) { Work(); }, threads_);
    try {
      encoder_ = NewChunkEncoder(layout);
    } catch (const std::bad_alloc&) {
      StopWorkers();
      throw;
    }
  }

  ~ChunkPipeline() { StopWorkers(); }

  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // The next chunk in order, once encoded, with chunks encoded on this
  // thread meanwhile. It stays the caller's until Release.
  //
  // This thread writes every chunk, so it encodes one of its own only while
  // no more than a chunk or two are ahead of it beside those the workers
  // are at: once the workers are ahead, a chunk of its own would hold up the
  // writing, and the workers with it when the window fills.
  const EncodedChunk& Take(std::uint32_t chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    Place& place = places_[chunk % window_];
    while (place.ready != chunk + 1) {
      if (CanClaim() && nextToEncode_ - nextToWrite_ <= workers_ + 1) {
        EncodeClaimed(lock, encoder_, false);
      } else if (chunk < nextToEncode_ && !spares_.empty()) {  // a worker's
        // Late: twice as long as a chunk takes, which a worker with a CPU
        // to itself never is.
        if (chunkDone_.wait_until(lock, place.claimed + 2 * chunkTime_) ==
                std::cv_status::timeout &&
            place.ready != chunk + 1 && !spares_.empty()) {
          EncodedChunk* spare = spares_.back();
          spares_.pop_back();
          lock.unlock();
          ++lateChunksEncodedAgain;
          EncodeChunk(layout_, chunk, encoder_, spare);
          return *spare;
        }
      } else {  // no spare buffer left: late workers hold them all
        chunkDone_.wait(lock);
      }
    }
    return *place.encoded;
  }

  // Frees the chunk's place: room for one more chunk, so one worker is woken
  // (waking them all, most to sleep again, costs more than the work). A
  // chunk written from a spare buffer leaves that buffer in the place, and
  // the worker's, if the worker is still at it, to become a spare.
  void Release(std::uint32_t chunk, const EncodedChunk& written) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Place& place = places_[chunk % window_];
      EncodedChunk* spare = &buffers_[&written - buffers_.data()];
      if (spare != place.encoded) {
        if (place.ready == chunk + 1) {
          spares_.push_back(spare);
        } else {
          place.encoded->abandoned = true;
          place.encoded = spare;
        }
      }
      place.ready = 0;
      nextToWrite_ = chunk + 1;
    }
    spaceFree_.notify_one();
  }

 private:
  struct Place {
    std::uint32_t ready = 0;  // the chunk it holds, plus 1, once encoded
    Clock::time_point claimed;
    EncodedChunk* encoded = nullptr;
  };

  void StopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    spaceFree_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

  bool CanClaim() const {
    return nextToEncode_ < layout_.chunks && nextToEncode_ < nextToWrite_ + window_;
  }

  // Encodes the next chunk, unlocked meanwhile. Called locked, with
  // CanClaim true: the chunk's place is free, as every chunk a window before
  // it has been written.
  void EncodeClaimed(std::unique_lock<std::mutex>& lock, ChunkEncoder& encoder, bool worker) {
    const std::uint32_t chunk = nextToEncode_++;
    Place& place = places_[chunk % window_];
    EncodedChunk* buffer = place.encoded;
    place.claimed = Clock::now();
    lock.unlock();
    const int stall = stallMilliseconds.load();
    if (stall > 0 && worker && chunk % 4 == 1) {  // the test hook
      std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    }
    const Clock::time_point start = Clock::now();
    EncodeChunk(layout_, chunk, encoder, buffer);
    lock.lock();
    // A running mean of the last few chunks.
    const Clock::duration took = Clock::now() - start;
    chunkTime_ = timedChunks_ ? (7 * chunkTime_ + took) / 8 : took;
    timedChunks_ = true;
    if (buffer->abandoned) {  // written already from a spare buffer
      buffer->abandoned = false;
      spares_.push_back(buffer);
      chunkDone_.notify_one();
    } else {
      place.ready = chunk + 1;
      if (chunk == nextToWrite_) {
        chunkDone_.notify_one();
      }
    }
  }

  void Work() {
    ChunkEncoder encoder;
    try {
      encoder = NewChunkEncoder(layout_);
    } catch (const std::bad_alloc&) {
      return;  // the other threads do the work
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      spaceFree_.wait(lock,
                      [&] { return stopped_ || nextToEncode_ >= layout_.chunks || CanClaim(); });
      if (stopped_ || nextToEncode_ >= layout_.chunks) {
        return;
      }
      EncodeClaimed(lock, encoder, true);
    }
  }

  const Layout& layout_;
  const std::uint32_t window_;
  const std::uint64_t chunkBytes_;  // of a chunk buffer
  std::unique_ptr<std::uint8_t[]> bufferBytes_;
  std::vector<LzwStrip> strips_;
  std::vector<EncodedChunk> buffers_;
  std::vector<Place> places_;          // the window's
  std::vector<EncodedChunk*> spares_;  // buffers in no place and no worker's
  ChunkEncoder encoder_;               // the caller's
  // How long a chunk takes to encode: a running mean (Take).
  Clock::duration chunkTime_{};
  bool timedChunks_ = false;
  std::vector<std::thread> threads_;
  std::uint32_t workers_ = 0;  // started: read by the caller's thread only
  std::mutex mutex_;
  std::condition_variable chunkDone_;  // the caller waits for its next chunk
  std::condition_variable spaceFree_;  // workers wait for room in the window
  std::uint32_t nextToEncode_ = 0;
  std::uint32_t nextToWrite_ = 0;
  bool stopped_ = false;
};

// What libtiff has said of the file being written.
struct TiffErrors {
  bool reported = false;     // its first error has been reported
  bool outOfMemory = false;  // an allocation of its failed
};

// Reports the first error of the output file and drops the rest: once a
// write has failed, every later step fails the same way. libtiff reports an
// allocation that failed at once, with malloc's errno.
int ReportFirstError(TIFF*, void* errors, const char* module, const char* format, va_list args) {
  TiffErrors& said = *static_cast<TiffErrors*>(errors);
  said.outOfMemory = said.outOfMemory || errno == ENOMEM;
  if (!said.reported) {
    said.reported = true;
    ReportTiffError(module, format, args);
  }
  return 1;
}

// The address space a worker thread takes besides the memory it allocates,
// where a limit counts it: its stack. Its allocations come from the main
// arena then (LimitArenasUnderAddressSpaceLimit).
std::uint64_t WorkerAddressSpace() {
  if (!AddressSpaceLimited()) {
    return 0;
  }
  pthread_attr_t defaults;
  std::size_t stack = 0;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &stack);
    pthread_attr_destroy(&defaults);
  }
  return std::max<std::uint64_t>(stack, kFallbackStackBytes);
}

// glibc gives each thread that allocates an arena of its own, reserving
// 64 MiB of address space for it: under an address-space limit that would
// take the memory the writer counted on.
void LimitArenasUnderAddressSpaceLimit() {
  if (AddressSpaceLimited()) {
    mallopt(M_ARENA_MAX, 1);
  }
}

}  // namespace

std::uint64_t LeastTiffWriterBytes(std::uint32_t width, std::uint32_t height, unsigned bpp) {
  TiffPicture picture;
  picture.width = width;
  picture.height = height;
  picture.bpp = bpp;
  const Layout layout = LayOut(picture, DefaultRowsPerStrip(std::uint64_t{width} * (bpp / 8)));
  return kEncoderBytes + layout.chunkRowBytes +
         WindowChunks(0) * std::uint64_t{layout.stripsPerChunk} * layout.stripBound + kGatherBytes;
}

std::uint32_t TiffRowsInFlight(std::uint32_t width, std::uint32_t height, unsigned bpp,
                               unsigned threads) {
  TiffPicture picture;
  picture.width = width;
  picture.height = height;
  picture.bpp = bpp;
  const Layout layout = LayOut(picture, DefaultRowsPerStrip(std::uint64_t{width} * (bpp / 8)));
  const unsigned workers = threads > 0 ? threads - 1 : 0;
  const std::uint64_t rows = std::uint64_t{WindowChunks(workers) + SpareBuffers(workers)} *
                             layout.stripsPerChunk * layout.rowsPerStrip;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, height));
}

namespace {

// Opens the TIFF file on stream, its errors noted in errors (the first
// reported), with a buffer to gather strips in where one can be had.
TIFF* OpenOutput(StreamTiffFile* file, const char* name, TiffErrors* errors) {
  try {
    file->gathered = AllocateBytes(kGatherBytes);
    file->gatherCapacity = kGatherBytes;
  } catch (const std::bad_alloc&) {
    // The strips then go to the stream as they come.
  }
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, ReportFirstError, errors);
  TIFF* output = OpenStreamTiff(file, name, options);
  TIFFOpenOptionsFree(options);
  return output;
}

// Sets the library's tags and lays the picture out in the strips libtiff
// chose.
Layout SetTagsAndLayOut(TIFF* output, const TiffPicture& picture) {
  SetTags(output, picture, LayOut(picture, UINT32_MAX));
  std::uint32_t rowsPerStrip = 0;
  TIFFGetField(output, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  return LayOut(picture, rowsPerStrip);
}

// How many workers encode beside the caller's thread: no more than
// `threads` less the caller, the picture's size is worth, there are chunks
// for, or the memory left holds beside the least the writer needs (each
// with what the producer holds on its thread, and under an address-space
// limit its stack).
unsigned WorkersFor(const Layout& layout, unsigned threads) {
  const TiffPicture& picture = *layout.picture;
  // The caller's thread encodes too, between the chunks it writes; workers
  // need memory of their own, and spare buffers beside.
  const std::uint64_t pixelBytes = std::uint64_t{layout.rowBytes} * picture.height;
  const std::uint64_t least =
      LeastTiffWriterBytes(picture.width, picture.height, picture.bpp) +
      kSpareBuffers * std::uint64_t{layout.stripsPerChunk} * layout.stripBound;
  const std::uint64_t memoryLeft = AvailableMemoryBytes();
  const std::uint64_t workerBytes = WorkerBytes(layout) + picture.fillBytes + WorkerAddressSpace();
  return static_cast<unsigned>(std::min<std::uint64_t>(
      {threads > 0 ? threads - 1 : 0, pixelBytes / kBytesPerWorker, layout.chunks - 1,
       memoryLeft > least ? (memoryLeft - least) / workerBytes : 0}));
}

// A pipeline of as many of `workers` as memory allows: where it is short,
// fewer threads, as they need less of it; nullptr when there is not memory
// enough even for the caller's thread alone.
std::unique_ptr<ChunkPipeline> StartPipeline(const Layout& layout, unsigned workers) {
  while (true) {
    try {
      return std::make_unique<ChunkPipeline>(layout, workers);
    } catch (const std::bad_alloc&) {
      if (workers == 0) {
        return nullptr;
      }
      workers /= 2;
    }
  }
}

enum class ChunksWritten { kAll, kNotFilled, kWriteFailed };

// Writes every chunk in order as the pipeline encodes it, telling the
// picture's rowsWritten after each; stops at the first that could not be
// filled or written.
ChunksWritten WriteChunks(TIFF* output, const Layout& layout, ChunkPipeline& pipeline,
                          StreamTiffFile* file) {
  const TiffPicture& picture = *layout.picture;
  for (std::uint32_t chunk = 0; chunk < layout.chunks; ++chunk) {
    const EncodedChunk& encoded = pipeline.Take(chunk);
    const bool filled = encoded.filled;
    const bool ok = filled && WriteChunk(output, layout, chunk, encoded, file);
    pipeline.Release(chunk, encoded);
    if (!ok) {
      return filled ? ChunksWritten::kWriteFailed : ChunksWritten::kNotFilled;
    }
    if (picture.rowsWritten) {
      const std::uint64_t rowsFromTop =
          std::uint64_t{chunk + 1} * layout.stripsPerChunk * layout.rowsPerStrip;
      picture.rowsWritten(static_cast<std::uint32_t>(
          picture.height - std::min<std::uint64_t>(rowsFromTop, picture.height)));
    }
  }
  return ChunksWritten::kAll;
}

}  // namespace

int WriteTiff(const TiffPicture& picture, std::FILE* stream, const char* name, unsigned threads) {
  StreamTiffFile file{stream};
  TiffErrors errors;
  TIFF* output = OpenOutput(&file, name, &errors);
  if (!output) {
    return file.error != 0 ? file.error : errors.outOfMemory ? ENOMEM : -1;
  }
  const Layout layout = SetTagsAndLayOut(output, picture);
  LimitArenasUnderAddressSpaceLimit();
  std::unique_ptr<ChunkPipeline> pipeline = StartPipeline(layout, WorkersFor(layout, threads));
  if (!pipeline) {
    TIFFCleanup(output);
    return ENOMEM;
  }
  const ChunksWritten written = WriteChunks(output, layout, *pipeline, &file);
  if (written != ChunksWritten::kAll) {
    pipeline.reset();     // stops the workers
    TIFFCleanup(output);  // a directory after a failed write would only fail again
    return written == ChunksWritten::kNotFilled || errors.outOfMemory ? ENOMEM
           : file.error != 0                                          ? file.error
                                                                      : -1;
  }
  // Every chunk has been taken: the workers wait for the pipeline's end,
  // which joins them after the directory is written.
  TIFFClose(output);
  FlushGathered(&file);
  pipeline.reset();
  return file.error == 0 && errors.outOfMemory ? ENOMEM : file.error;
}

void StallWorkersForTesting(int milliseconds) { stallMilliseconds = milliseconds; }

unsigned LateChunksEncodedAgainForTesting() { return lateChunksEncodedAgain.load(); }

void FailAllocationsForTesting(int allowed, int failing) {
  allocationsToFail = failing;
  allocationsBeforeFailure = failing > 0 ? allowed : -1;
}
