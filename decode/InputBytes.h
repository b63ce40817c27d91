#pragma once

#include <cstdint>

// The bytes of the input file, in the tool's own memory, read-only. The file
// is opened and read once, here: what is decoded is what was read, whatever
// happens to the path or the file afterwards (a file truncated meanwhile
// cannot take pages from under the tool, as it would from a mapping of it).
struct InputBytes {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t mappedBytes = 0;  // of the memory at data
  int file = -1;                  // the descriptor opened
};

// The most read from a pipe, a terminal or a device, which may never end:
// this, or a quarter of the memory left if that is less.
constexpr std::uint64_t kMostStreamBytes = std::uint64_t{1} << 30;
std::uint64_t MostStreamBytes(std::uint64_t memoryLeft);

enum class InputRead {
  kRead,
  kCannotOpen,     // missing, unreadable, a directory, or no memory for it
  kStreamTooLong,  // a stream longer than MostStreamBytes
  kFileTooLarge,   // a regular file larger than the memory left
};

// Opens path and reads it into memory: a regular file as far as its size
// when opened (unless that is more than memoryLeft), a stream to its end.
InputRead ReadInputBytes(const char* path, std::uint64_t memoryLeft, InputBytes* bytes);

void ReleaseInputBytes(InputBytes* bytes);

// The memory left once the input's copy in bytes is held, from memoryLeft
// as it was before the input was read.
std::uint64_t MemoryLeftBeside(const InputBytes& bytes, std::uint64_t memoryLeft);
