#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/types.h>

#include "DecoderChannel.h"
#include "DecoderRows.h"
#include "SourceRows.h"

// The rows of a picture the decoder process is still decoding, top row
// first, into a bitmap whose rows stay in its memory (as DecoderRows): a
// Copy waits until the rows it asks for are final, and the decoder is paced
// so that it holds no more than a window of rows beyond those given back.
// The conversation with the decoder, on a thread of its own, tells how far
// the rows are final and how the decoding ended.
class StreamedRows : public SourceRows {
 public:
  StreamedRows(pid_t owner, std::uint64_t address, std::uint32_t pitch, std::uint32_t height,
               DecoderChannel channel)
      : reader_(owner, address, pitch, height, channel),
        pitch_(pitch),
        height_(height),
        channel_(channel) {}

  bool Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) override;
  void GiveBackFrom(std::uint32_t firstRow) override;
  bool EndReading() override;
  void LimitRowsAhead(std::uint64_t bytes) override;

  // From the conversation: fromTop rows from the top are final. False, and
  // nothing changes, unless that is more than before and at most the height.
  bool Advance(std::uint32_t fromTop);
  // From the conversation: the decoding ended with every row final
  // (complete) or without its image; either is the last word.
  void End(bool complete);

  // How long, in all until now, the decoder may have been waiting for the
  // tool to give rows back: that time is the tool's, not the decoder's.
  std::chrono::steady_clock::duration TimeHeldBack();

 private:
  bool FinalFrom(std::uint32_t row) const { return height_ - row <= fromTop_; }
  bool DecoderMayWait();

  DecoderRows reader_;
  const std::uint32_t pitch_;
  const std::uint32_t height_;
  const DecoderChannel channel_;
  std::mutex mutex_;
  std::condition_variable changed_;  // the end, for EndReading
  // A Copy that waits: the rows from the top it needs final, and what wakes
  // it, so that each report wakes only the copies it lets go on.
  struct Waiter {
    std::uint32_t fromTop;
    std::condition_variable* wake;
  };
  std::vector<Waiter> waiters_;
  std::uint32_t fromTop_ = 0;
  bool ended_ = false;
  std::uint32_t wantedFrom_ = height_;  // the lowest row the consumer gave back from
  std::uint64_t rowsAhead_ = 0;         // the pace sent, or 0
  std::chrono::steady_clock::duration heldBack_{};
  std::chrono::steady_clock::time_point lastLook_ = std::chrono::steady_clock::now();
};
