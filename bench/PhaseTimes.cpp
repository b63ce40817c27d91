// Where the time of one tavimo run goes:
//   phase_times <input_file> <ratio>
// loads, resizes and saves exactly as the tool does (filtered.tif in the
// current directory) and prints the wall time of each step: the load through
// the decoder process, and the resize and save together (the rows of each
// chunk resized as it is encoded, from source rows copied out of the decoder
// as the chunk needs them), with its fsync.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "DecodedImage.h"
#include "KernelChoice.h"
#include "KernelTargets.h"
#include "LoadAnyImage.h"
#include "ReportLibraryMessage.h"
#include "ResizeAndSave.h"

namespace {

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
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
  const DecodedImage decoded = LoadAnyImage(argv[1], 0, RowsArrival::kAsDecoded);
  if (!decoded) {
    return 1;
  }
  const SourceGeometry& source = decoded.geometry();
  const double load = MillisecondsSince(start);

  const auto newWidth = static_cast<unsigned>(source.width * ratio);
  const auto newHeight = static_cast<unsigned>(source.height * ratio);
  start = std::chrono::steady_clock::now();
  const int status = ResizeAndSave(source, decoded.rows(), ratio, argv[2], "filtered.tif");
  const double save = MillisecondsSince(start);

  std::printf("%u x %u to %u x %u (%s kernel): load %.0f ms, resize and save %.0f ms\n",
              source.width, source.height, newWidth, newHeight,
              KernelTargetName(ChosenKernelTarget()), load, save);
  return status;
}
