// libFuzzer harness for a whole run of tavimo, as the tool runs it: the
// input written to a file, loaded through the sandboxed decoder process,
// checked, resized and saved. Its first byte picks the ratio, the file
// name's extension and the resampler's kernel (among those this CPU runs),
// the rest is the input file. The image library only ever runs in the
// decoder process: its crash there is the tool's "could not be decoded"
// line, while a fault in this process (the tool's checks, the taking of
// the rows, the resize, the save) is a finding. The fuzzer's coverage
// feedback is of the tool's own code only. The tool starts a decoder only
// from a process of one thread, so libFuzzer must run none of its own:
// -rss_limit_mb=0 (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "DecodedImage.h"
#include "KernelChoice.h"
#include "KernelTargets.h"
#include "LoadAnyImage.h"
#include "ReportLibraryMessage.h"
#include "ResizeAndSave.h"

namespace {

const double kRatios[] = {0.5, 2.0, 1.37, 1.0, 0.1, 3.3, 0.77, 1e-3};
// Formats without a signature are only found by their extension.
const char* const kExtensions[] = {"", ".pgm", ".pcx", ".ico", ".jpg", ".tga", ".raw", ".tif"};

// Larger results are not resized: they keep executions slow without
// reaching other code.
constexpr double kMaxDestinationPixels = 4e6;

// Where the input and filtered.tif are written, one directory per process:
// in memory where possible, as the save's fsync would slow every run.
std::string workDirectory;

std::string OutputPath() { return workDirectory + "/filtered.tif"; }

void RemoveWorkDirectory() {
  unlink(OutputPath().c_str());
  rmdir(workDirectory.c_str());
}

// Whether a file that surely decodes does: a fuzzer whose decoder never
// starts would fuzz nothing but the tool's line for that.
bool DecodesAPicture() {
  const std::string name = workDirectory + "/check.pgm";
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file || std::fputs("P5 1 1 255 \x80", file) < 0 || std::fclose(file) != 0) {
    return false;
  }
  const bool decoded = static_cast<bool>(LoadAnyImage(name.c_str(), 0));
  unlink(name.c_str());
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLibraryDiagnostics();
  char inMemory[] = "/dev/shm/tavimo-fuzz-XXXXXX";
  char onDisk[] = "/tmp/tavimo-fuzz-XXXXXX";
  const char* directory = mkdtemp(inMemory);
  directory = directory ? directory : mkdtemp(onDisk);
  if (!directory) {
    std::abort();
  }
  workDirectory = directory;
  std::atexit(RemoveWorkDirectory);
  if (!DecodesAPicture()) {
    std::fprintf(stderr, "The decoder process did not decode a 1 x 1 PGM; the fuzzer must run "
                         "no thread of its own (-rss_limit_mb=0).\n");
    std::abort();
  }
  // The tool's messages are not what is checked here.
  if (!std::freopen("/dev/null", "w", stdout)) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const double ratio = kRatios[data[0] % 8];
  const char* extension = kExtensions[(data[0] >> 3) % 8];
  static const std::vector<KernelTarget> kernels = RunnableKernelTargets();
  ChooseKernelTarget(KernelTargetName(kernels[(data[0] >> 6) % kernels.size()]));

  const std::string name = workDirectory + "/input" + extension;
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) {
    std::abort();
  }
  std::fwrite(data + 1, 1, size - 1, file);
  std::fclose(file);
  const DecodedImage source = LoadAnyImage(name.c_str(), 0, RowsArrival::kAsDecoded);
  unlink(name.c_str());
  if (source) {
    const SourceGeometry& image = source.geometry();
    const double pixels = image.width * ratio * image.height * ratio;
    if (pixels <= kMaxDestinationPixels) {
      ResizeAndSave(image, source.rows(), ratio, "r", OutputPath().c_str());
    }
  }
  return 0;
}
