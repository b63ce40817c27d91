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
// Formats without a signature are only found by their extension. TGA is
// left out: FreeImage 3.18's TGA loader can return a bitmap it has already
// freed, which ends every run of the fuzzer within seconds.
const char* const kExtensions[] = {"", ".pgm", ".pcx", ".ico", ".jpg", ".png", ".raw", ".tif"};

// Images above these sizes keep executions slow (and the library's decoders
// allocate them whole) without reaching other code.
constexpr double kMaxSourcePixels = 16e6;
constexpr double kMaxDestinationPixels = 4e6;

// Whether the header declares a size the harness skips, for the formats
// whose headers the library reads alone.
bool DeclaresHugeImage(const std::string& name) {
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(name.c_str(), 0);
  if (fif == FIF_UNKNOWN) {
    fif = FreeImage_GetFIFFromFilename(name.c_str());
  }
  if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsNoPixels(fif)) {
    return false;
  }
  FIBITMAP* header = FreeImage_Load(fif, name.c_str(), FIF_LOAD_NOPIXELS);
  if (!header) {
    return false;
  }
  const double pixels = static_cast<double>(FreeImage_GetWidth(header)) * FreeImage_GetHeight(header);
  FreeImage_Unload(header);
  return pixels > kMaxSourcePixels;
}

// Where the input and filtered.tif are written, one directory per process:
// in memory where possible, as the save's fsync would slow every run.
std::string workDirectory;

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
  const std::string name = workDirectory + "/input" + kExtensions[(data[0] >> 3) % 8];
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) {
    std::abort();
  }
  std::fwrite(data + 1, 1, size - 1, file);
  std::fclose(file);

  FIBITMAP* source = DeclaresHugeImage(name) ? nullptr : LoadAnyImage(name.c_str(), 0);
  if (source) {
    const double pixels = FreeImage_GetWidth(source) * ratio * FreeImage_GetHeight(source) * ratio;
    if (pixels <= kMaxDestinationPixels) {
      ResizeAndSave(source, ratio, "r", (workDirectory + "/filtered.tif").c_str());
    }
    FreeImage_Unload(source);
  }
  unlink(name.c_str());
  return 0;
}
