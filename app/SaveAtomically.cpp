#include "SaveAtomically.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The library's TIFF writer does not always pass a failed write on (it can
// report success over a truncated file), so the I/O procedures keep the
// first failure themselves.
struct OutputFile {
  std::FILE* stream;
  int error;  // errno of the first failed write or seek, 0 while all is well
};

void RecordFailure(OutputFile* file) {
  if (file->error == 0) {
    file->error = errno != 0 ? errno : EIO;
  }
}

unsigned DLL_CALLCONV ReadFromFile(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<OutputFile*>(handle)->stream));
}

unsigned DLL_CALLCONV WriteToFile(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* file = static_cast<OutputFile*>(handle);
  errno = 0;
  const std::size_t written = std::fwrite(buffer, size, count, file->stream);
  if (written != count) {
    RecordFailure(file);
  }
  return static_cast<unsigned>(written);
}

int DLL_CALLCONV SeekInFile(fi_handle handle, long offset, int origin) {
  auto* file = static_cast<OutputFile*>(handle);
  errno = 0;
  const int result = fseeko(file->stream, offset, origin);
  if (result != 0) {
    RecordFailure(file);
  }
  return result;
}

long DLL_CALLCONV TellInFile(fi_handle handle) {
  return static_cast<long>(ftello(static_cast<OutputFile*>(handle)->stream));
}

// The mode open() would give a new file: 0666 less the umask.
mode_t PlainFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// What WriteImage returns when the library gave up without a failed write.
constexpr int kEncoderFailed = -1;

// Writes image into the open temporary; returns 0, the errno of the first
// failure, or kEncoderFailed.
int WriteImage(FIBITMAP* image, FREE_IMAGE_FORMAT fif, int descriptor) {
  OutputFile file{fdopen(descriptor, "w+b"), 0};
  if (!file.stream) {
    const int error = errno;
    close(descriptor);
    return error;
  }
  FreeImageIO io{ReadFromFile, WriteToFile, SeekInFile, TellInFile};
  const bool saved = FreeImage_SaveToHandle(fif, image, &io, &file, 0);
  if (file.error == 0 && !saved) {
    file.error = kEncoderFailed;
  }
  if (file.error == 0 && std::fflush(file.stream) != 0) {
    RecordFailure(&file);
  }
  if (file.error == 0 && fsync(descriptor) != 0) {
    RecordFailure(&file);
  }
  if (file.error == 0 && fchmod(descriptor, PlainFileMode()) != 0) {
    RecordFailure(&file);
  }
  if (std::fclose(file.stream) != 0) {
    RecordFailure(&file);
  }
  return file.error;
}

// Makes the rename itself durable; the new file is complete either way.
void SyncDirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor >= 0) {
    fsync(descriptor);
    close(descriptor);
  }
}

}  // namespace

bool SaveAtomically(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path) {
  std::string temporary = std::string(path) + ".XXXXXX";
  const int descriptor = mkostemp(&temporary[0], O_CLOEXEC);
  if (descriptor < 0) {
    std::printf("Cannot write \"%s\": cannot create a temporary file beside it (%s).\n", path,
                std::strerror(errno));
    return false;
  }
  int error = WriteImage(image, fif, descriptor);
  if (error == 0 && std::rename(temporary.c_str(), path) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(temporary.c_str());
    std::printf("Cannot write \"%s\": %s.\n", path,
                error == kEncoderFailed ? "the image library could not encode it" : std::strerror(error));
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}
