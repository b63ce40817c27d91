#include "StartThreads.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Each start failing in turn, either way std::thread can fail: the threads
// before it run their work, none after it starts, and every thread handed
// back can be joined.
TEST(StartThreads, StopsAtTheFirstStartThatFails) {
  constexpr unsigned kCount = 4;
  for (ThreadStartFailure failure : {ThreadStartFailure::kRefused, ThreadStartFailure::kNoMemory}) {
    for (unsigned failing = 0; failing <= kCount; ++failing) {
      std::atomic<unsigned> ran[kCount] = {};
      std::vector<std::thread> threads;
      FailThreadStartsAfterForTesting(static_cast<int>(failing), failure);
      const unsigned started = StartThreads(
          kCount, [&](unsigned i) { ++ran[i]; }, threads);
      FailThreadStartsAfterForTesting(-1);
      EXPECT_EQ(started, failing) << static_cast<int>(failure);
      ASSERT_EQ(threads.size(), started);
      for (std::thread& thread : threads) {
        ASSERT_TRUE(thread.joinable());
        thread.join();
      }
      for (unsigned i = 0; i < kCount; ++i) {
        EXPECT_EQ(ran[i].load(), i < started ? 1u : 0u) << i << " of " << failing;
      }
    }
  }
}
