// libFuzzer harness: each input goes through a run of tavimo twice. Its
// first byte picks the ratio, the file name's extension and the resampler's
// kernel (among those this CPU runs), the rest is the input file.
//  1. In this process, so that the fuzzer sees the decoders' coverage: the
//     decoder's own work (detection, the declared-size check, decoding, the
//     offer of its rows) on a thread, the tool's side of the conversation
//     (its checks, the taking of the rows) on this one, then the resize and
//     the save. The decoder's limits are not applied here.
//  2. As the tool runs it: the file written, then loaded through the
//     sandboxed decoder process, checked, resized and saved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "DecodeImage.h"
#include "DecodedImage.h"
#include "KernelChoice.h"
#include "KernelTargets.h"
#include "LoadAnyImage.h"
#include "ReceiveDecodedImage.h"
#include "ReportLibraryMessage.h"
#include "ResizeAndSave.h"

namespace {

const double kRatios[] = {0.5, 2.0, 1.37, 1.0, 0.1, 3.3, 0.77, 1e-3};
// Formats without a signature are only found by their extension. TGA is
// left out: FreeImage 3.18's TGA loader can return a bitmap it has already
// freed, which ends every run of the fuzzer within seconds.
const char* const kExtensions[] = {"", ".pgm", ".pcx", ".ico", ".jpg", ".png", ".raw", ".tif"};

// Larger images keep executions slow without reaching other code: the
// in-process decoder may take this much, and larger results are not resized.
constexpr std::uint64_t kMaxSourceBytes = 48u << 20;
constexpr double kMaxDestinationPixels = 4e6;

// Where the input and filtered.tif are written, one directory per process:
// in memory where possible, as the save's fsync would slow every run.
std::string workDirectory;

void ResizeAndRelease(const DecodedImage& source, double ratio) {
  if (!source) {
    return;
  }
  FIBITMAP* image = source.get();
  const double pixels = FreeImage_GetWidth(image) * ratio * FreeImage_GetHeight(image) * ratio;
  if (pixels <= kMaxDestinationPixels) {
    ResizeAndSave(image, ratio, "r", (workDirectory + "/filtered.tif").c_str());
  }
}

void DecodeHere(const std::uint8_t* data, std::size_t size, const char* extension, double ratio) {
  DecoderProcess tool;  // no process: the decoder is a thread of this one
  DecoderChannel decoderEnd;
  SharedRows shared = CreateSharedRows();
  if (!OpenChannelPair(&tool.channel, &decoderEnd) || shared.descriptor < 0) {
    std::abort();
  }
  const DecodeRequest request{data, size, *extension ? extension : nullptr, 0, kMaxSourceBytes,
                              shared};
  std::thread decoder([&] {
    DecodeImage(request, DecoderSide{decoderEnd, false});
    CloseChannel(&decoderEnd);
  });
  InputBytes input;
  input.data = data;
  input.size = size;
  DecodeResult result = ReceiveDecodedImage(&tool, getpid(), input, kMaxSourceBytes, shared);
  CloseChannel(&tool.channel);
  decoder.join();
  InstallLibraryDiagnostics();  // the decoder routed reports to its channel
  ReleaseSharedRows(&shared);
  ResizeAndRelease(result.image, ratio);
}

void RunAsTheTool(const std::uint8_t* data, std::size_t size, const char* extension,
                  double ratio) {
  const std::string name = workDirectory + "/input" + extension;
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) {
    std::abort();
  }
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  ResizeAndRelease(LoadAnyImage(name.c_str(), 0), ratio);
  unlink(name.c_str());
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
  DecodeHere(data + 1, size - 1, extension, ratio);
  RunAsTheTool(data + 1, size - 1, extension, ratio);
  return 0;
}
