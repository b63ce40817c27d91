#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The pages of rows a decoder is about to write, made ready on a thread of
// their own a little ahead of it: the kernel zeroes each fresh page when it
// is first written, which would otherwise take the decoder's own time. The
// rows are written from the end of the memory down (a bitmap's top row is
// its last). Only pages within `ahead` bytes of the rows written are made
// ready, so that a decoder held back holds no more than it would. Where no
// thread can be started or the kernel cannot make pages ready so, the
// decoder's writes make them as before; the bytes are the same either way.
class PagesAhead {
 public:
  PagesAhead(std::uint8_t* rows, std::uint64_t bytes, std::uint64_t ahead);
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;
  ~PagesAhead();

  // The decoder has written bytesFromEnd bytes, from the end down.
  void Reached(std::uint64_t bytesFromEnd);

 private:
  void MakeReady();

  std::uint8_t* const rows_;
  const std::uint64_t bytes_;
  const std::uint64_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t reached_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};
