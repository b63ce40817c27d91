#include "RunBands.h"

#include <thread>
#include <vector>

#include "StartThreads.h"

void RunBands(unsigned bands, void (*work)(void*, unsigned), void* context) {
  std::vector<std::thread> threads;
  const unsigned started = bands == 0
                               ? 0
                               : StartThreads(
                                     bands - 1, [=](unsigned i) { work(context, i + 1); }, threads);
  for (unsigned band = 0; band < bands; ++band) {
    if (band == 0 || band > started) {
      work(context, band);
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}
