#include "DecoderRows.h"

#include <algorithm>

#include <sys/uio.h>

#include "DecoderMessages.h"

namespace {

// The most ranges one process_vm_readv takes.
constexpr std::size_t kMostRanges = 1024;

// The decoder frees pages in steps of at least 4 MiB and of a 512th of the
// rows, so that the messages stay few whatever the size: their 11 KB fit the
// channel's buffer, and sending never waits on a decoder that does not read
// them.
constexpr std::uint64_t kLeastGivenBack = 4u << 20;
constexpr std::uint64_t kMostGiveBacks = 512;

}  // namespace

bool DecoderRows::Copy(const std::vector<std::uint32_t>& rows, std::uint8_t* into) {
  std::vector<iovec> local;
  std::vector<iovec> remote;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= height_) {
      return false;
    }
    // Neighbouring rows are neighbours on both sides: one range for a run.
    if (i > 0 && rows[i] == rows[i - 1] + 1) {
      local.back().iov_len += pitch_;
      remote.back().iov_len += pitch_;
    } else {
      local.push_back({into + total, pitch_});
      remote.push_back(
          {reinterpret_cast<void*>(address_ + std::uint64_t{rows[i]} * pitch_), pitch_});
    }
    total += pitch_;
  }
  for (std::size_t first = 0; first < local.size(); first += kMostRanges) {
    const std::size_t count = std::min(kMostRanges, local.size() - first);
    std::uint64_t bytes = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      bytes += local[i].iov_len;
    }
    if (lost_ || process_vm_readv(owner_, &local[first], count, &remote[first], count, 0) !=
                     static_cast<ssize_t>(bytes)) {
      lost_ = true;
      return false;
    }
  }
  return true;
}

void DecoderRows::GiveBackFrom(std::uint32_t firstRow) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t step =
      std::max(kLeastGivenBack, std::uint64_t{pitch_} * height_ / kMostGiveBacks);
  if (firstRow >= givenBackFrom_ ||
      (firstRow > 0 && std::uint64_t{givenBackFrom_ - firstRow} * pitch_ < step)) {
    return;
  }
  const RowsGivenBack done{std::uint64_t{firstRow} * pitch_,
                      std::uint64_t{givenBackFrom_ - firstRow} * pitch_};
  SendMessage(channel_, kReleaseRowsInstruction, &done, sizeof done);
  givenBackFrom_ = firstRow;
}

void DecoderRows::ReportLoss() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reported_ && lossReport_) {
    lossReport_();
  }
  reported_ = true;
}
