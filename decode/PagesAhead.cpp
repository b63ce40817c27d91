#include "PagesAhead.h"

#include <algorithm>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace {

// Pages are made ready a megabyte at a time.
constexpr std::uint64_t kStep = 1u << 20;

// The sanitizers' runtimes end a process when its sandbox refuses a call
// they make to start a thread (they ask for its CPU affinity): their builds
// make no pages ready ahead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStartsAThread = false;
#else
constexpr bool kStartsAThread = true;
#endif

}  // namespace

PagesAhead::PagesAhead(std::uint8_t* rows, std::uint64_t bytes, std::uint64_t ahead)
    : rows_(rows), bytes_(bytes), ahead_(ahead) {
  if (bytes_ == 0 || !kStartsAThread) {
    return;
  }
  try {
    thread_ = std::thread([this] { MakeReady(); });
  } catch (const std::system_error&) {
    // The decoder's writes make the pages.
  }
}

PagesAhead::~PagesAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void PagesAhead::Reached(std::uint64_t bytesFromEnd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = bytesFromEnd;
  }
  changed_.notify_all();
}

void PagesAhead::MakeReady() {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(rows_);
  std::uint64_t ready = 0;  // bytes from the end
  while (ready < bytes_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ready < reached_ + ahead_; });
      if (stopping_) {
        return;
      }
      // Pages the decoder has passed are its own already, or given back.
      ready = std::max(ready, reached_);
    }
    const std::uint64_t step = std::min(kStep, bytes_ - ready);
    // Whole pages only, within the rows: madvise takes a page-aligned start.
    const std::uintptr_t last = start + bytes_ - ready;
    const std::uintptr_t first = (last - step + page - 1) / page * page;
    if (last > first &&
        madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0) {
      return;  // not on this kernel: the writes make them
    }
    ready += step;
  }
}
