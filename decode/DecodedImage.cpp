#include "DecodedImage.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "DecoderProcess.h"

namespace {

// Rows are copied, and their source pages released, this many bytes at a time.
constexpr std::uint64_t kCopyChunk = 8u << 20;

// The threads that fetch the rows from the decoder's memory.
constexpr std::uint64_t kFetchThreads = 8;

// The most a region may reserve: the address space a 64-bit process has to
// spare, far beyond any memory.
constexpr std::uint64_t kLargestRegion = std::uint64_t{1} << 44;

// The bytes of a region that holds height rows of pitch bytes, in whole pages.
std::uint64_t RegionBytes(std::uint64_t pitch, std::uint64_t height) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t bytes = kDecodedRowsOffset + pitch * height;
  return (bytes + page - 1) / page * page;
}

// Gives the whole pages inside [begin, end) back to the system; they read as
// zeros afterwards.
void ReleasePages(const BYTE* begin, const BYTE* end) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

bool IsConsistent(const DecodedImageHeader& header, std::uint64_t regionBytes) {
  if (header.bpp != 8 && header.bpp != 24) {
    return false;
  }
  if (header.width == 0 || header.height == 0 || header.width > INT_MAX ||
      header.height > INT_MAX) {
    return false;
  }
  const std::uint64_t rowBytes = RowBytes(header.width, header.bpp);
  return rowBytes != 0 && rowBytes == header.pitch &&
         rowBytes * header.height <= regionBytes - kDecodedRowsOffset;
}

// Private memory laid out like the region, its rows' pages mapped at once
// and in huge pages where the system allows.
SharedRegion MapPrivateRows(std::uint64_t rowBytes) {
  const std::uint64_t size = kDecodedRowsOffset + rowBytes;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    return {nullptr, 0};
  }
  auto* bytes = static_cast<std::uint8_t*>(base);
  madvise(bytes + kDecodedRowsOffset, rowBytes, MADV_HUGEPAGE);
  madvise(bytes + kDecodedRowsOffset, rowBytes, MADV_POPULATE_WRITE);
  return {bytes, size};
}

// The header of image, its rows not yet in the region.
DecodedImageHeader HeaderOf(FIBITMAP* image) {
  DecodedImageHeader header{};
  header.outcome = kDecoded;
  header.width = FreeImage_GetWidth(image);
  header.height = FreeImage_GetHeight(image);
  header.bpp = FreeImage_GetBPP(image);
  header.pitch = FreeImage_GetPitch(image);
  header.dotsPerMeterX = FreeImage_GetDotsPerMeterX(image);
  header.dotsPerMeterY = FreeImage_GetDotsPerMeterY(image);
  header.rowsAddress = reinterpret_cast<std::uintptr_t>(FreeImage_GetBits(image));
  const RGBQUAD* palette = FreeImage_GetPalette(image);
  if (header.bpp == 8 && palette) {
    std::memcpy(header.palette, palette, sizeof header.palette);
  }
  return header;
}

void TrimRegionTo(SharedRegion region, const DecodedImageHeader& header) {
  const std::uint64_t used = header.outcome == kDecoded
                                 ? RegionBytes(header.pitch, header.height)
                                 : kDecodedRowsOffset;
  if (used < region.size) {
    munmap(region.base + used, region.size - used);
  }
}

}  // namespace

SharedRegion MapSharedRegion(std::uint64_t imageBytes) {
  const std::uint64_t size = kDecodedRowsOffset + std::min(imageBytes, kLargestRegion);
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (base == MAP_FAILED) {
    return {nullptr, 0};
  }
  return {static_cast<std::uint8_t*>(base), size};
}

void AnnounceDeclaredRows(SharedRegion region, const DecodedImageHeader& header) {
  WriteDecodedHeader(region, header);
  AnnounceResultSize();
}

SharedRegion PrepareRows(SharedRegion region) {
  DecodedImageHeader header{};
  std::memcpy(&header, region.base, sizeof header);
  if (header.declaredBytes == 0 || header.declaredBytes > region.size - kDecodedRowsOffset) {
    return {nullptr, 0};
  }
  return MapPrivateRows(header.declaredBytes);
}

void LockRegion(SharedRegion region) { mprotect(region.base, region.size, PROT_NONE); }

void WriteDecodedHeader(SharedRegion region, const DecodedImageHeader& header) {
  mprotect(region.base, kDecodedRowsOffset, PROT_READ | PROT_WRITE);
  std::memcpy(region.base, &header, sizeof header);
}

bool WriteDecodedImage(SharedRegion region, FIBITMAP* image) {
  const DecodedImageHeader header = HeaderOf(image);
  const BYTE* rows = FreeImage_GetBits(image);
  const std::uint64_t rowBytes = RowBytes(header.width, header.bpp);
  if (!rows || rowBytes == 0 || rowBytes != header.pitch) {
    return false;
  }
  const std::uint64_t pixelBytes = rowBytes * header.height;
  if (pixelBytes > region.size - kDecodedRowsOffset ||
      mprotect(region.base, kDecodedRowsOffset + pixelBytes, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  WriteDecodedHeader(region, header);
  if (!OfferRowsToTool()) {
    for (std::uint64_t done = 0; done < pixelBytes;) {
      const std::uint64_t chunk = std::min(kCopyChunk, pixelBytes - done);
      // One call maps the chunk's pages (the tool may have done so already)
      // instead of a fault for each.
      madvise(region.base + kDecodedRowsOffset + done, chunk, MADV_POPULATE_WRITE);
      std::memcpy(region.base + kDecodedRowsOffset + done, rows + done, chunk);
      ReleasePages(rows + done, rows + done + chunk);
      done += chunk;
    }
    WriteDecodedHeader(region, header);
  }
  return true;
}

bool FetchDecodedRows(SharedRegion region, pid_t decoder, SharedRegion* rows) {
  DecodedImageHeader header{};
  std::memcpy(&header, region.base, sizeof header);
  const std::uint64_t bytes = std::uint64_t{header.pitch} * header.height;
  if (header.outcome != kDecoded || bytes > region.size - kDecodedRowsOffset) {
    return false;
  }
  if (rows->size != kDecodedRowsOffset + bytes) {
    if (rows->size != 0) {
      munmap(rows->base, rows->size);
    }
    *rows = MapPrivateRows(bytes);
    if (rows->size == 0) {
      return false;
    }
  }
  // A few threads, as each copy waits on the system's page handling.
  const std::uint64_t parts = std::min<std::uint64_t>(kFetchThreads, bytes / kCopyChunk + 1);
  const std::uint64_t part = (bytes + parts - 1) / parts;
  std::vector<std::thread> threads;
  std::atomic<bool> complete{true};
  for (std::uint64_t p = 0; p < parts; ++p) {
    const std::uint64_t begin = p * part;
    const std::uint64_t length = std::min(bytes, begin + part) - std::min(bytes, begin);
    threads.emplace_back([&, begin, length] {
      iovec local{rows->base + kDecodedRowsOffset + begin, length};
      iovec remote{reinterpret_cast<void*>(header.rowsAddress + begin), length};
      if (length > 0 &&
          process_vm_readv(decoder, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(length)) {
        complete = false;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return complete;
}

void TrimRegion(SharedRegion region) {
  mprotect(region.base, kDecodedRowsOffset, PROT_READ | PROT_WRITE);
  DecodedImageHeader header{};
  std::memcpy(&header, region.base, sizeof header);
  TrimRegionTo(region, header);
}

FIBITMAP* TakeDecodedImage(SharedRegion region, SharedRegion rows, DecodedImageHeader* header) {
  std::memcpy(header, region.base, sizeof *header);
  const SharedRegion holder = rows.size != 0 ? rows : region;
  FIBITMAP* image = nullptr;
  if (header->outcome == kDecoded && IsConsistent(*header, holder.size)) {
    image = FreeImage_ConvertFromRawBitsEx(FALSE, holder.base + kDecodedRowsOffset, FIT_BITMAP,
                                           static_cast<int>(header->width),
                                           static_cast<int>(header->height),
                                           static_cast<int>(header->pitch), header->bpp, 0, 0, 0);
  }
  if (rows.size != 0) {
    munmap(region.base, region.size);  // the rows are elsewhere
  }
  if (!image) {
    munmap(holder.base, holder.size);
    return nullptr;
  }
  // By the checked copy: the decoder, ended but perhaps not yet gone, could
  // still change the region's own.
  TrimRegionTo(holder, *header);  // ReleaseDecodedImage unmaps the rest
  if (header->bpp == 8) {
    std::memcpy(FreeImage_GetPalette(image), header->palette, sizeof header->palette);
  }
  FreeImage_SetDotsPerMeterX(image, header->dotsPerMeterX);
  FreeImage_SetDotsPerMeterY(image, header->dotsPerMeterY);
  return image;
}

void ReleaseDecodedImage(FIBITMAP* image) {
  if (!image) {
    return;
  }
  BYTE* base = FreeImage_GetBits(image) - kDecodedRowsOffset;
  const std::uint64_t used = RegionBytes(FreeImage_GetPitch(image), FreeImage_GetHeight(image));
  FreeImage_Unload(image);
  munmap(base, used);
}
