#include "StreamedRows.h"

#include <cstring>

#include "DecoderMessages.h"

namespace {

// How often a Copy that waits for rows looks again at the give-back it
// could not send: the decoder may be waiting for it.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// The decoder tells of final rows at least this many times a picture.
constexpr std::uint64_t kLeastRowReports = 128;

}  // namespace

bool StreamedRows::Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) {
  if (count == 0 || rows[0] >= height_) {
    return reader_.Copy(rows, count, into);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  std::condition_variable wake;
  while (!FinalFrom(rows[0]) && !ended_) {
    const std::uint32_t wanted = wantedFrom_;
    lock.unlock();
    // A give-back the channel had no room for is told again, as the
    // decoder may wait for it before it decodes the rows asked for.
    reader_.GiveBackFrom(wanted);
    lock.lock();
    waiters_.push_back({height_ - rows[0], &wake});
    wake.wait_for(lock, kWaitSlice);
    for (auto waiter = waiters_.begin(); waiter != waiters_.end(); ++waiter) {
      if (waiter->wake == &wake) {
        waiters_.erase(waiter);
        break;
      }
    }
  }
  if (!FinalFrom(rows[0])) {
    return false;  // the decoding ended without them: lost
  }
  lock.unlock();
  if (!reader_.Copy(rows, count, into)) {
    MarkLost();
    return false;
  }
  return true;
}

void StreamedRows::GiveBackFrom(std::uint32_t firstRow) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (firstRow < wantedFrom_) {
      wantedFrom_ = firstRow;
    }
  }
  reader_.GiveBackFrom(firstRow);
}

bool StreamedRows::EndReading() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rowsAhead_ = 0;  // nothing the decoder waits for is the tool's any more
  }
  GiveBackFrom(0);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return ended_; });
  return !lost();
}

void StreamedRows::LimitRowsAhead(std::uint64_t bytes) {
  // Beyond what the consumer reads at once: the give-backs it has not been
  // told of yet, and the rows of one report of the decoder's.
  const std::uint64_t whole = std::uint64_t{pitch_} * height_;
  const std::uint64_t slack = 2 * reader_.GiveBackStep() + whole / kLeastRowReports + pitch_;
  const RowsAhead pace{std::min(whole, bytes + slack)};
  char message[kMessageFrameBytes + sizeof pace];
  WriteFrame(kPaceRowsInstruction, sizeof pace, message);
  std::memcpy(message + kMessageFrameBytes, &pace, sizeof pace);
  // Unpaced where the channel has no room: the decoder then only holds more.
  if (SendWithoutWaiting(channel_, message, sizeof message) == static_cast<long>(sizeof message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    rowsAhead_ = pace.bytes;
  }
}

bool StreamedRows::Advance(std::uint32_t fromTop) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || fromTop <= fromTop_ || fromTop > height_) {
    return false;
  }
  fromTop_ = fromTop;
  for (const Waiter& waiter : waiters_) {
    if (waiter.fromTop <= fromTop_) {
      waiter.wake->notify_one();
    }
  }
  return true;
}

void StreamedRows::End(bool complete) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) {
    return;
  }
  if (complete) {
    fromTop_ = height_;
  } else {
    MarkLost();
  }
  ended_ = true;
  for (const Waiter& waiter : waiters_) {
    waiter.wake->notify_one();
  }
  changed_.notify_all();
}

bool StreamedRows::DecoderMayWait() {
  if (rowsAhead_ == 0 || ended_) {
    return false;
  }
  // Rows final beyond those the decoder was told to give back; it waits
  // once they pass the pace, and a report may come some rows past it.
  const std::uint32_t toldFrom = reader_.ToldFrom();
  const std::uint64_t givenBack = std::uint64_t{height_ - toldFrom};
  const std::uint64_t held =
      fromTop_ > givenBack ? (std::uint64_t{fromTop_} - givenBack) * pitch_ : 0;
  return held + rowsAhead_ / 8 >= rowsAhead_;
}

std::chrono::steady_clock::duration StreamedRows::TimeHeldBack() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (DecoderMayWait()) {
    heldBack_ += now - lastLook_;
  }
  lastLook_ = now;
  return heldBack_;
}
