// libFuzzer harness: each input goes through a run of tavimo. Its first
// byte picks the ratio and the file name's extension, the rest is the
// input file, which the harness writes and then loads, checks, resizes and
// saves as filtered.tif exactly as the tool does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "LoadAnyImage.h"
#include "ReportLibraryMessage.h"
#include "ResizeAndSave.h"

namespace {

const double kRatios[] = {0.5, 2.0, 1.37, 1.0, 0.1, 3.3, 0.77, 1e-3};
// Formats without a signature are only found by their extension.
const char* const kExtensions[] = {"", ".tga", ".pcx", ".ico", ".jpg", ".png", ".raw", ".tif"};

// Results above this keep executions slow without reaching other code.
constexpr double kMaxDestinationPixels = 4e6;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLibraryDiagnostics();
  char directory[] = "/tmp/tavimo-fuzz-XXXXXX";
  if (!mkdtemp(directory) || chdir(directory) != 0) {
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
  const std::string name = std::string("input") + kExtensions[(data[0] >> 3) % 8];
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) {
    std::abort();
  }
  std::fwrite(data + 1, 1, size - 1, file);
  std::fclose(file);

  FIBITMAP* source = LoadAnyImage(name.c_str(), 0);
  if (source) {
    const double pixels = FreeImage_GetWidth(source) * ratio * FreeImage_GetHeight(source) * ratio;
    if (pixels <= kMaxDestinationPixels) {
      ResizeAndSave(source, ratio, "filtered.tif");
    }
    FreeImage_Unload(source);
  }
  unlink(name.c_str());
  return 0;
}
