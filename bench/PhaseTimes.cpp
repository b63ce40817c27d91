// Where the time of one tavimo run goes:
//   phase_times <input_file> <ratio>
// loads, resizes and saves exactly as the tool does (filtered.tif in the
// current directory) and prints the wall time of each step: the load through
// the decoder process, the resize with the destination's allocation, the
// save with its fsync.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "DecodedImage.h"
#include "FastTiffWriter.h"
#include "LoadAnyImage.h"
#include "PagedBitmap.h"
#include "ReportLibraryMessage.h"
#include "SaveAtomically.h"
#include "ScaleBitmap.h"
#include "UsableCpus.h"

namespace {

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("Usage: phase_times <input_file> <ratio>\n");
    return 2;
  }
  InstallLibraryDiagnostics();
  const double ratio = std::atof(argv[2]);

  auto start = std::chrono::steady_clock::now();
  const DecodedImage decoded = LoadAnyImage(argv[1], 0);
  FIBITMAP* source = decoded.get();
  if (!source) {
    return 1;
  }
  const double load = MillisecondsSince(start);

  const auto newWidth = static_cast<unsigned>(FreeImage_GetWidth(source) * ratio);
  const auto newHeight = static_cast<unsigned>(FreeImage_GetHeight(source) * ratio);
  start = std::chrono::steady_clock::now();
  FIBITMAP* destination = AllocatePagedBitmap(newWidth, newHeight, FreeImage_GetBPP(source));
  if (!destination || !ScaleBitmapInto(source, destination)) {
    return 1;
  }
  const double resize = MillisecondsSince(start);

  start = std::chrono::steady_clock::now();
  const bool saved = SaveAtomically("filtered.tif", [&](std::FILE* stream) {
    return WriteFastTiff(destination, stream, "filtered.tif", UsableCpus());
  });
  const double save = MillisecondsSince(start);

  std::printf("%u x %u to %u x %u (%s kernel): load %.0f ms, resize %.0f ms, save %.0f ms\n",
              FreeImage_GetWidth(source), FreeImage_GetHeight(source), newWidth, newHeight,
              KernelTargetName(FastestKernelTarget()), load, resize, save);
  ReleasePagedBitmap(destination);
  return saved ? 0 : 1;
}
