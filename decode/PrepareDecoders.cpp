#include "PrepareDecoders.h"

#include <algorithm>

#include <dlfcn.h>

#include <FreeImage.h>

#include "DecoderThreads.h"
#include "UsableCpus.h"

namespace {

// libraw's OpenMP team, which would otherwise have a thread for every CPU
// of the tool's affinity mask: within the threads a decoder may start
// (kMostDecoderThreads), with room for the others.
constexpr unsigned kMostOpenMpThreads = 4;
static_assert(kMostOpenMpThreads - 1 < kMostDecoderThreads, "the team's threads must be let start");

}  // namespace

void PrepareDecoders() {
  // libgomp comes with libraw, when the library was built with it.
  using SetThreads = void (*)(int);
  if (const auto setThreads =
          reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) {
    setThreads(static_cast<int>(std::min(kMostOpenMpThreads, UsableCpus())));
  }

  // libjpeg-turbo chooses its routines once, for reading and writing alike:
  // writing a small JPEG makes it choose, and reads nothing that a test's
  // stand-in for an exploited decoder would take for the input.
  FIBITMAP* picture = FreeImage_Allocate(16, 16, 24);
  FIMEMORY* file = FreeImage_OpenMemory();
  if (picture && file) {
    FreeImage_SaveToMemory(FIF_JPEG, picture, file, 0);
  }
  if (file) {
    FreeImage_CloseMemory(file);
  }
  if (picture) {
    FreeImage_Unload(picture);
  }
}
