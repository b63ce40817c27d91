#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <sys/types.h>

#include "DecoderChannel.h"

// The rows of a decoded image that stay in the decoder process, which waits
// until it is ended: the tool copies out the few it needs at a time, so
// they are held once, and the decoder gives back the pages of the rows the
// tool is done with. Rows are counted as in a bitmap (row 0 is the bottom
// line), pitch bytes each. Any thread may call Copy and GiveBackFrom at once.
class DecoderRows {
 public:
  DecoderRows(pid_t owner, std::uint64_t address, std::uint32_t pitch, std::uint32_t height,
              DecoderChannel channel)
      : owner_(owner), address_(address), pitch_(pitch), height_(height), channel_(channel) {}
  DecoderRows(const DecoderRows&) = delete;
  DecoderRows& operator=(const DecoderRows&) = delete;

  std::uint32_t pitch() const { return pitch_; }
  std::uint32_t height() const { return height_; }

  // Copies rows (lowest first, each once, each below height) into into, one
  // after another; false when the decoder's memory could not be read whole
  // (it has ended, say), and from then on. Allocates nothing.
  bool Copy(const std::vector<std::uint32_t>& rows, std::uint8_t* into);

  // Tells the decoder that rows firstRow .. height-1 will not be read again,
  // in steps of some megabytes (the last, to row 0, whatever its size); the
  // rows given back only grow. Never waits on the decoder: where the
  // channel has no room, this step is told with the next one that finds
  // room, or never (the decoder then only keeps its pages longer).
  void GiveBackFrom(std::uint32_t firstRow);

  // Whether a Copy has failed.
  bool lost() const { return lost_; }

  // What prints the run's one line for rows that could not be copied, and
  // printing it once.
  void SetLossReport(std::function<void()> report) { lossReport_ = std::move(report); }
  void ReportLoss();

 private:
  // Sends what it can of the message begun; true once none of it is left.
  bool SendRest();
  // Drops bytes sent from the message begun.
  void Sent(std::size_t bytes);

  const pid_t owner_;
  const std::uint64_t address_;
  const std::uint32_t pitch_;
  const std::uint32_t height_;
  const DecoderChannel channel_;
  std::mutex mutex_;                       // keeps each message sent whole
  std::uint32_t givenBackFrom_ = height_;  // as far as the decoder has been told
  // The rest of a message begun, which goes before any other.
  char unsent_[kMessageFrameBytes + 16];
  std::size_t unsentBytes_ = 0;
  std::atomic<bool> lost_{false};
  bool reported_ = false;
  std::function<void()> lossReport_;
};
