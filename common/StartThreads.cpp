#include "StartThreads.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

namespace {

std::atomic<int> startsLeft{-1};
std::atomic<ThreadStartFailure> failureForTesting{ThreadStartFailure::kRefused};

// Throws as std::thread does when the test hook says this start fails.
void CountStartForTesting() {
  int left = startsLeft.load();
  while (left > 0 && !startsLeft.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 0) {
    return;
  }
  if (failureForTesting.load() == ThreadStartFailure::kNoMemory) {
    throw std::bad_alloc();
  }
  throw std::system_error(EAGAIN, std::generic_category(), "thread refused for a test");
}

}  // namespace

unsigned StartThreads(unsigned count, const std::function<void(unsigned)>& work,
                      std::vector<std::thread>& threads) {
  unsigned started = 0;
  try {
    // Reserved first, so that no thread is started that the vector then
    // has no room to keep.
    threads.reserve(threads.size() + count);
    for (; started < count; ++started) {
      CountStartForTesting();
      threads.emplace_back(work, started);
    }
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return started;
}

void FailThreadStartsAfterForTesting(int allowed, ThreadStartFailure failure) {
  failureForTesting.store(failure);
  startsLeft.store(allowed);
}
