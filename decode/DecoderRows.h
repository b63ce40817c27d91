#pragma once

#include <cstdint>
#include <mutex>

#include <sys/types.h>

#include "DecoderChannel.h"
#include "SourceRows.h"

// The rows of a decoded image that stay in the decoder process, which waits
// until it is ended: the tool copies out the few it needs at a time
// (process_vm_readv), so they are held once, and the decoder gives back the
// pages of the rows the tool is done with. A Copy fails, and the rows are
// lost, once the decoder's memory cannot be read whole (it has ended, say).
class DecoderRows : public SourceRows {
 public:
  DecoderRows(pid_t owner, std::uint64_t address, std::uint32_t pitch, std::uint32_t height,
              DecoderChannel channel)
      : owner_(owner), address_(address), pitch_(pitch), height_(height), channel_(channel) {}
  DecoderRows(const DecoderRows&) = delete;
  DecoderRows& operator=(const DecoderRows&) = delete;

  bool Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) override;

  // Tells the decoder, in steps of some megabytes (the last, to row 0,
  // whatever its size). Never waits on the decoder: where the channel has no
  // room, this step is told with the next one that finds room, or never (the
  // decoder then only keeps its pages longer).
  void GiveBackFrom(std::uint32_t firstRow) override;

  // The most bytes of rows the decoder may not yet have been told to give
  // back, of those the consumer gave back: the steps GiveBackFrom tells in.
  std::uint64_t GiveBackStep() const;

  // The lowest row the decoder has been told it may give back from.
  std::uint32_t ToldFrom();

 private:
  const pid_t owner_;
  const std::uint64_t address_;
  const std::uint32_t pitch_;
  const std::uint32_t height_;
  const DecoderChannel channel_;
  std::mutex mutex_;                       // keeps each message sent whole
  std::uint32_t givenBackFrom_ = height_;  // as far as the decoder has been told
};
