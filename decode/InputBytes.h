#pragma once

#include <cstdint>

// The bytes of the input file, mapped read-only. The file is opened once,
// here: what is decoded is what was opened, whatever happens to the path
// afterwards.
struct InputBytes {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  int file = -1;     // the descriptor opened
  int mapped = -1;   // what is mapped: file, or a copy of a stream in memory
};

// The most read from a pipe, a terminal or a device, which may never end:
// this, or a quarter of the memory left if that is less.
constexpr std::uint64_t kMostStreamBytes = std::uint64_t{1} << 30;
std::uint64_t MostStreamBytes(std::uint64_t memoryLeft);

enum class InputRead {
  kRead,
  kCannotOpen,     // missing, unreadable, a directory, or cannot be mapped
  kStreamTooLong,  // a stream longer than MostStreamBytes
};

// Opens and maps path; a stream is read once into memory first.
InputRead ReadInputBytes(const char* path, std::uint64_t memoryLeft, InputBytes* bytes);

void ReleaseInputBytes(InputBytes* bytes);
