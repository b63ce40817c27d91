#include "DecoderRows.h"

#include <algorithm>
#include <cstring>

#include <sys/uio.h>

#include "DecoderMessages.h"

namespace {

// The most ranges one process_vm_readv takes.
constexpr std::size_t kMostRanges = 1024;

// The decoder frees pages in steps of at least 4 MiB and of a 512th of the
// rows, so that the messages stay few whatever the size.
constexpr std::uint64_t kLeastGivenBack = 4u << 20;
constexpr std::uint64_t kMostGiveBacks = 512;

}  // namespace

bool DecoderRows::Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) {
  // The ranges of one process_vm_readv, filled and read in turn.
  iovec local[kMostRanges];
  iovec remote[kMostRanges];
  std::size_t ranges = 0;
  std::uint64_t bytes = 0;
  const auto read = [&] {
    if (lost() ||
        process_vm_readv(owner_, local, ranges, remote, ranges, 0) != static_cast<ssize_t>(bytes)) {
      MarkLost();
    }
    ranges = 0;
    bytes = 0;
    return !lost();
  };
  std::uint8_t* next = into;
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i] >= height_) {
      return false;
    }
    // Neighbouring rows are neighbours on both sides: one range for a run.
    if (ranges > 0 && rows[i] == rows[i - 1] + 1) {
      local[ranges - 1].iov_len += pitch_;
      remote[ranges - 1].iov_len += pitch_;
    } else {
      if (ranges == kMostRanges && !read()) {
        return false;
      }
      local[ranges] = {next, pitch_};
      remote[ranges] = {reinterpret_cast<void*>(address_ + std::uint64_t{rows[i]} * pitch_),
                        pitch_};
      ++ranges;
    }
    next += pitch_;
    bytes += pitch_;
  }
  return ranges == 0 || read();
}

std::uint64_t DecoderRows::GiveBackStep() const {
  return std::max(kLeastGivenBack, std::uint64_t{pitch_} * height_ / kMostGiveBacks);
}

void DecoderRows::GiveBackFrom(std::uint32_t firstRow) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t step = GiveBackStep();
  if (firstRow >= givenBackFrom_ ||
      (firstRow > 0 && std::uint64_t{givenBackFrom_ - firstRow} * pitch_ < step)) {
    return;
  }
  const RowsGivenBack done{std::uint64_t{firstRow} * pitch_,
                           std::uint64_t{givenBackFrom_ - firstRow} * pitch_};
  char message[kMessageFrameBytes + sizeof done];
  WriteFrame(kGiveBackRowsInstruction, sizeof done, message);
  std::memcpy(message + kMessageFrameBytes, &done, sizeof done);
  // A message this small goes whole or not at all; one refused is told
  // again, with more rows, by the next step.
  if (SendWithoutWaiting(channel_, message, sizeof message) == static_cast<long>(sizeof message)) {
    givenBackFrom_ = firstRow;
  }
}

std::uint32_t DecoderRows::ToldFrom() {
  std::lock_guard<std::mutex> lock(mutex_);
  return givenBackFrom_;
}
