#pragma once

#include <cstdint>
#include <mutex>

#include "SourceRows.h"

// The rows a decoder the tool could not read from sent over the channel,
// into a private mapping of the tool's own, read once the decoder has ended.
// The pages of the rows given back are given back to the system as the
// result is written, in steps of some megabytes, so that the copy does not
// stay whole to the end.
class ReceivedRows : public SourceRows {
 public:
  // Takes mapping, bytes long (from mmap), which it unmaps when it goes.
  ReceivedRows(std::uint8_t* mapping, std::uint64_t bytes, std::uint32_t pitch,
               std::uint32_t height)
      : mapping_(mapping), bytes_(bytes), pitch_(pitch), height_(height) {}
  ReceivedRows(const ReceivedRows&) = delete;
  ReceivedRows& operator=(const ReceivedRows&) = delete;
  ~ReceivedRows() override;

  bool Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) override;
  void GiveBackFrom(std::uint32_t firstRow) override;

 private:
  std::uint8_t* const mapping_;
  const std::uint64_t bytes_;
  const std::uint32_t pitch_;
  const std::uint32_t height_;
  std::mutex mutex_;
  std::uint32_t givenBackFrom_ = height_;
};
