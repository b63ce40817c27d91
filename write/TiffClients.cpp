#include "TiffClients.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

int CloseNothing(thandle_t) { return 0; }
int MapNothing(thandle_t, tdata_t*, toff_t*) { return 0; }
void UnmapNothing(thandle_t, tdata_t, toff_t) {}

void Record(StreamTiffFile* file) {
  if (file->error == 0) {
    file->error = errno != 0 ? errno : EIO;
  }
}

tsize_t ReadStream(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* file = static_cast<StreamTiffFile*>(handle);
  const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file->stream);
  file->position += got;
  return static_cast<tsize_t>(got);
}

tsize_t WriteStream(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* file = static_cast<StreamTiffFile*>(handle);
  if (file->error != 0) {
    return -1;
  }
  errno = 0;
  const std::size_t written = std::fwrite(buffer, 1, static_cast<std::size_t>(size), file->stream);
  file->position += written;
  file->size = std::max(file->size, file->position);
  if (written != static_cast<std::size_t>(size)) {
    Record(file);
    return -1;
  }
  return size;
}

toff_t SeekStream(thandle_t handle, toff_t offset, int origin) {
  auto* file = static_cast<StreamTiffFile*>(handle);
  const std::uint64_t base =
      origin == SEEK_CUR ? file->position : origin == SEEK_END ? file->size : 0;
  const std::uint64_t target = base + offset;
  if (file->error != 0) {
    return static_cast<toff_t>(-1);
  }
  if (target == file->position) {
    return target;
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

void StartWriteback(StreamTiffFile* file) {
  const auto position = static_cast<off_t>(file->position);
  if (file->error != 0 || file->position < file->syncedUpTo + kWritebackStep) {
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
  file->syncedUpTo = static_cast<std::uint64_t>(position);
}
