/*
 * Takes the input in one pass into anonymous memory, made read-only once filled. ReadInputBytes
 * opens the path and picks the way: a regular file gets a mapping of its known size, anything else
 * one that grows up to a limit. Both record the mapping in bytes as soon as it exists, so
 * ReleaseInputBytes can undo a read that failed midway as well as a finished one.
 */
#include "InputBytes.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads up to size bytes of a regular file into private memory: one copy of
// the compressed bytes. A file that shrinks meanwhile gives what was there.
InputRead ReadRegularFile(int input, std::uint64_t size, InputBytes* bytes) {
  // mmap refuses a length of zero, so an empty file counts as read, with data null and size 0.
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
    // The file ended early: size becomes what was got, while mappedBytes keeps the full length for
    // munmap.
    if (part == 0) {
      break;
    }
    got += static_cast<std::uint64_t>(part);
  }
  bytes->size = got;
  return mprotect(memory, size, PROT_READ) == 0 ? InputRead::kRead : InputRead::kCannotOpen;
}

// A pipe, a terminal or a device cannot be seeked, mapped or read twice: its
// bytes are read once, into private memory grown as they come (no file, so
// that no file-size limit meant for the output counts it), and decoded from
// there.
InputRead CopyIntoMemory(int input, std::uint64_t most, InputBytes* bytes) {
  constexpr std::uint64_t kFirstBytes = 1u << 20;
  void* memory =
      mmap(nullptr, kFirstBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return InputRead::kCannotOpen;
  }
  bytes->data = static_cast<const std::uint8_t*>(memory);
  bytes->mappedBytes = kFirstBytes;
  std::uint64_t size = 0;
  while (true) {
    if (size == bytes->mappedBytes) {
      // Doubles up to one byte past the limit; that byte tells a stream of exactly most bytes from
      // a longer one. With most at 3 MiB the mapping goes from 1 to 2 MiB, then to 3 MiB and one
      // byte.
      const std::uint64_t larger = std::min(2 * size, most + 1);
      void* grown = larger > size ? mremap(memory, size, larger, MREMAP_MAYMOVE) : MAP_FAILED;
      if (grown == MAP_FAILED) {
        return size > most ? InputRead::kStreamTooLong : InputRead::kCannotOpen;
      }
      // mremap may have moved the block, which leaves the old address invalid.
      memory = grown;
      bytes->data = static_cast<const std::uint8_t*>(memory);
      bytes->mappedBytes = larger;
    }
    const ssize_t got =
        read(input, static_cast<std::uint8_t*>(memory) + size, bytes->mappedBytes - size);
    if (got == 0) {
      break;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return InputRead::kCannotOpen;
    }
    size += static_cast<std::uint64_t>(got);
    if (size > most) {
      return InputRead::kStreamTooLong;
    }
  }
  bytes->size = size;
  return mprotect(memory, bytes->mappedBytes, PROT_READ) == 0 ? InputRead::kRead
                                                              : InputRead::kCannotOpen;
}

}  // namespace

std::uint64_t MostStreamBytes(std::uint64_t memoryLeft) {
  // With 2 GiB left the limit is 512 MiB; from 4 GiB up it stays at 1 GiB.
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
  // A grown stream maps more than it holds, while a file refused as too large has a size but no
  // mapping; the larger figure covers both.
  const std::uint64_t held = std::max(bytes.size, bytes.mappedBytes);
  // Capped so that the unsigned subtraction stops at 0 instead of wrapping.
  return memoryLeft - std::min(memoryLeft, held);
}

void ReleaseInputBytes(InputBytes* bytes) {
  if (bytes->data) {
    munmap(const_cast<std::uint8_t*>(bytes->data), bytes->mappedBytes);
  }
  if (bytes->file >= 0) {
    close(bytes->file);
  }
  *bytes = InputBytes{};
}
