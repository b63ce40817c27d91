/*
 * Spreads numbered bands over threads and joins them all before returning. Starts go through
 * StartBand, which a shared countdown can make fail; bands left without a thread are listed and
 * run by the caller after band 0.
 */
#include "RunBands.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::atomic<int> threadsBeforeFailure{-1};

std::thread StartBand(void (*work)(void*, unsigned), void* context, unsigned band) {
  int left = threadsBeforeFailure.load();
  while (left >= 0) {
    if (left == 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "band thread refused for a test");
    }
    // A failed exchange reloads left, so the loop tests the new count for 0 again.
    if (threadsBeforeFailure.compare_exchange_weak(left, left - 1)) {
      break;
    }
  }
  return std::thread(work, context, band);
}

}  // namespace

void RunBands(unsigned bands, void (*work)(void*, unsigned), void* context) {
  std::vector<std::thread> threads;
  std::vector<unsigned> leftOver;
  try {
    // With room reserved up front, push_back cannot throw later, neither in the catch handlers nor
    // after a thread has started.
    threads.reserve(bands);
    leftOver.reserve(bands);
  } catch (const std::bad_alloc&) {
    // Without room to keep threads, every band runs here.
    for (unsigned band = 0; band < bands; ++band) {
      work(context, band);
    }
    return;
  }
  for (unsigned band = 1; band < bands; ++band) {
    try {
      threads.push_back(StartBand(work, context, band));
    } catch (const std::system_error&) {
      leftOver.push_back(band);
    } catch (const std::bad_alloc&) {
      leftOver.push_back(band);
    }
  }
  work(context, 0);
  for (unsigned band : leftOver) {
    work(context, band);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

void FailBandThreadsForTesting(int threads) { threadsBeforeFailure.store(threads); }
