// tavimo <input_file> <ratio>: resizes an image by one ratio with bilinear
// interpolation and writes the result to filtered.tif in the current
// directory. Exit status: 0 when filtered.tif was written, 2 for a wrong
// argument count, 1 for every other failure, each of which prints one line.

#include <csignal>
#include <cstdio>

#include <FreeImage.h>

#include "DestinationSize.h"
#include "KernelChoice.h"
#include "LoadAnyImage.h"
#include "ReportLibraryMessage.h"
#include "ResizeAndSave.h"
#include "ThreadsSetting.h"

namespace {

// Always this name, in the current directory.
constexpr char kOutputName[] = "filtered.tif";

}  // namespace

int main(int argc, char** argv) {
  // A caller's ignored SIGCHLD, which survives exec, would let the kernel
  // reap the decoder before the tool learns how it ended (and free its pid
  // for reuse).
  std::signal(SIGCHLD, SIG_DFL);
  InstallLibraryDiagnostics();
  // Nobody reading the messages (tavimo x 1 | true) does not change the
  // result: a write to a closed pipe fails, and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::printf("Usage : tavimo <input_file> <ratio (double)>\n");
    return 2;
  }
  if (!CheckThreadsSetting() || !ChooseKernelFromEnvironment()) {
    return 1;
  }
  // Over a file-size limit a write then fails with EFBIG, which the save
  // reports and cleans up after, instead of the process being killed.
  std::signal(SIGXFSZ, SIG_IGN);

  double ratio = 0.0;
  if (!ReadRatio(argv[2], &ratio)) {
    return 1;
  }
  const DecodedImage source = LoadAnyImage(argv[1], 0, RowsArrival::kAsDecoded);
  if (!source) {
    return 1;
  }
  return ResizeAndSave(source.geometry(), source.rows(), ratio, argv[2], kOutputName);
}
