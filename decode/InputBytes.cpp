#include "InputBytes.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Map(int descriptor, std::uint64_t size, InputBytes* bytes) {
  bytes->mapped = descriptor;
  bytes->size = size;
  if (size == 0) {
    return true;
  }
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (data == MAP_FAILED) {
    return false;
  }
  bytes->data = static_cast<const std::uint8_t*>(data);
  bytes->mappedBytes = size;
  return true;
}

// Reads up to size bytes of a regular file into private memory: one copy of
// the compressed bytes. A file that shrinks meanwhile gives what was there.
InputRead ReadRegularFile(int input, std::uint64_t size, InputBytes* bytes) {
  if (size == 0) {
    return InputRead::kRead;
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return InputRead::kCannotOpen;
  }
  auto* data = static_cast<std::uint8_t*>(memory);
  bytes->data = data;
  bytes->mappedBytes = size;
  std::uint64_t got = 0;
  while (got < size) {
    const ssize_t part = pread(input, data + got, std::min<std::uint64_t>(size - got, 1u << 30),
                               static_cast<off_t>(got));
    if (part < 0 && errno == EINTR) {
      continue;
    }
    if (part < 0) {
      return InputRead::kCannotOpen;
    }
    if (part == 0) {
      break;
    }
    got += static_cast<std::uint64_t>(part);
  }
  bytes->size = got;
  return mprotect(memory, size, PROT_READ) == 0 ? InputRead::kRead : InputRead::kCannotOpen;
}

// A pipe, a terminal or a device cannot be seeked, mapped or read twice: its
// bytes are read once, into a file in memory, and decoded from there.
InputRead CopyIntoMemory(int input, std::uint64_t most, InputBytes* bytes) {
  const int copy = memfd_create("tavimo-input", MFD_CLOEXEC);
  if (copy < 0) {
    return InputRead::kCannotOpen;
  }
  char buffer[1 << 16];
  std::uint64_t size = 0;
  while (true) {
    const ssize_t got = read(input, buffer, sizeof buffer);
    if (got == 0) {
      break;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    const InputRead failure = got > 0 && size + static_cast<std::uint64_t>(got) > most
                                  ? InputRead::kStreamTooLong
                                  : InputRead::kCannotOpen;
    if (got < 0 || size + static_cast<std::uint64_t>(got) > most ||
        write(copy, buffer, static_cast<std::size_t>(got)) != got) {
      close(copy);
      return failure;
    }
    size += static_cast<std::uint64_t>(got);
  }
  if (!Map(copy, size, bytes)) {
    close(copy);
    bytes->mapped = -1;
    return InputRead::kCannotOpen;
  }
  return InputRead::kRead;
}

}  // namespace

std::uint64_t MostStreamBytes(std::uint64_t memoryLeft) {
  return std::min(kMostStreamBytes, memoryLeft / 4);
}

InputRead ReadInputBytes(const char* path, std::uint64_t memoryLeft, InputBytes* bytes) {
  *bytes = InputBytes{};
  bytes->file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat info {};
  if (bytes->file < 0 || fstat(bytes->file, &info) != 0 || S_ISDIR(info.st_mode)) {
    return InputRead::kCannotOpen;
  }
  if (S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > memoryLeft) {
      bytes->size = size;
      return InputRead::kFileTooLarge;
    }
    return ReadRegularFile(bytes->file, size, bytes);
  }
  return CopyIntoMemory(bytes->file, MostStreamBytes(memoryLeft), bytes);
}

std::uint64_t MemoryLeftBeside(const InputBytes& bytes, std::uint64_t memoryLeft) {
  const std::uint64_t held = std::max(bytes.size, bytes.mappedBytes);
  return memoryLeft - std::min(memoryLeft, held);
}

void ReleaseInputBytes(InputBytes* bytes) {
  if (bytes->data) {
    munmap(const_cast<std::uint8_t*>(bytes->data), bytes->mappedBytes);
  }
  if (bytes->mapped >= 0 && bytes->mapped != bytes->file) {
    close(bytes->mapped);
  }
  if (bytes->file >= 0) {
    close(bytes->file);
  }
  *bytes = InputBytes{};
}
