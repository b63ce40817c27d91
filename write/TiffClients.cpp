/*
 * Lets libtiff write a TIFF into a caller's stdio stream, gathering small writes into larger
 * blocks on the way. libtiff's writes land in the gather buffer, which is emptied into the stream
 * when the next write would overflow it, and before a read, a real seek or a writeback. The
 * tracked position counts gathered bytes too, so the stream itself may lag behind it. The first
 * failure sticks in the shared error field and stops later writes, seeks and flushes.
 */
#include "TiffClients.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// Closing the TIFF leaves the stream open, so its owner can still flush, fsync and close it.
int CloseNothing(thandle_t) { return 0; }
int MapNothing(thandle_t, tdata_t*, toff_t*) { return 0; }
void UnmapNothing(thandle_t, tdata_t, toff_t) {}

// Keeps the first error only; callers zero errno beforehand, so a failure that sets none becomes
// EIO rather than a stale value.
void Record(StreamTiffFile* file) {
  if (file->error == 0) {
    file->error = errno != 0 ? errno : EIO;
  }
}

// Writes straight to the stream; false once the output failed.
bool WriteThrough(StreamTiffFile* file, const void* bytes, std::size_t size) {
  errno = 0;
  if (std::fwrite(bytes, 1, size, file->stream) != size) {
    Record(file);
    return false;
  }
  return true;
}

tsize_t ReadStream(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* file = static_cast<StreamTiffFile*>(handle);
  if (!FlushGathered(file)) {
    return -1;
  }
  const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file->stream);
  file->position += got;
  return static_cast<tsize_t>(got);
}

tsize_t WriteStream(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* file = static_cast<StreamTiffFile*>(handle);
  const auto bytes = static_cast<std::size_t>(size);
  if (file->error != 0) {
    return -1;
  }
  if (file->gatheredBytes + bytes > file->gatherCapacity && !FlushGathered(file)) {
    return -1;
  }
  // With a capacity of 100 and 70 gathered, 40 more bytes flush the 70 and are then gathered; a
  // write of 100 or more goes straight through, after the flush that keeps the order.
  if (bytes < file->gatherCapacity) {
    std::memcpy(file->gathered.get() + file->gatheredBytes, buffer, bytes);
    file->gatheredBytes += bytes;
  } else if (!WriteThrough(file, buffer, bytes)) {
    return -1;
  }
  file->position += bytes;
  file->size = std::max(file->size, file->position);
  return size;
}

toff_t SeekStream(thandle_t handle, toff_t offset, int origin) {
  auto* file = static_cast<StreamTiffFile*>(handle);
  const std::uint64_t base = origin == SEEK_CUR   ? file->position
                             : origin == SEEK_END ? file->size
                                                  : 0;
  const std::uint64_t target = base + offset;
  if (file->error != 0) {
    return static_cast<toff_t>(-1);
  }
  if (target == file->position) {
    return target;
  }
  if (!FlushGathered(file)) {
    return static_cast<toff_t>(-1);
  }
  errno = 0;
  if (fseeko(file->stream, static_cast<off_t>(target), SEEK_SET) != 0) {
    Record(file);
    return static_cast<toff_t>(-1);
  }
  file->position = target;
  return target;
}

toff_t StreamSize(thandle_t handle) { return static_cast<StreamTiffFile*>(handle)->size; }

}  // namespace

TIFF* OpenStreamTiff(StreamTiffFile* file, const char* name, TIFFOpenOptions* options) {
  return TIFFClientOpenExt(name, "w", file, ReadStream, WriteStream, SeekStream, CloseNothing,
                           StreamSize, MapNothing, UnmapNothing, options);
}

bool FlushGathered(StreamTiffFile* file) {
  if (file->error != 0) {
    return false;
  }
  const std::size_t bytes = file->gatheredBytes;
  // Emptied before the write, so a failed block is not sent twice.
  file->gatheredBytes = 0;
  return bytes == 0 || WriteThrough(file, file->gathered.get(), bytes);
}

void StartWriteback(StreamTiffFile* file) {
  const auto position = static_cast<off_t>(file->position);
  if (file->error != 0 || file->position < file->syncedUpTo + kWritebackStep) {
    return;
  }
  if (!FlushGathered(file)) {
    return;
  }
  errno = 0;
  if (std::fflush(file->stream) != 0) {
    Record(file);
    return;
  }
  // Only a hint: where it is not supported, the fsync does all the work.
  sync_file_range(fileno(file->stream), static_cast<off_t>(file->syncedUpTo),
                  position - static_cast<off_t>(file->syncedUpTo), SYNC_FILE_RANGE_WRITE);
  // Uses the position taken on entry, so the next range starts where this one ended.
  file->syncedUpTo = static_cast<std::uint64_t>(position);
}
