// tavimo <input_file> <ratio>: resizes an image by one ratio with bilinear
// interpolation and writes the result to filtered.tif in the current
// directory. Exit status: 0 when filtered.tif was written, 2 for a wrong
// argument count, 1 for every other failure, each of which prints one line.

#include <csignal>
#include <cstdio>

#include <FreeImage.h>

#include "DestinationSize.h"
#include "LoadAnyImage.h"
#include "ReportLibraryMessage.h"
#include "SaveAtomically.h"
#include "ScaleBitmap.h"

namespace {

constexpr const char* kOutputName = "filtered.tif";
constexpr int kWritten = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

bool IsSupportedKind(FIBITMAP* image) {
  const unsigned bpp = FreeImage_GetBPP(image);
  return FreeImage_GetImageType(image) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

int ResizeAndSave(FIBITMAP* source, double ratio) {
  if (!IsSupportedKind(source)) {
    std::printf("%s\n", "Unsupported color mode.");
    return kFailed;
  }
  unsigned newWidth = 0;
  unsigned newHeight = 0;
  if (!ComputeDestinationSize(FreeImage_GetWidth(source), FreeImage_GetHeight(source), ratio,
                              &newWidth, &newHeight)) {
    return kFailed;
  }
  FIBITMAP* destination = ScaleBitmap(source, newWidth, newHeight);
  if (!destination) {
    std::printf("Cannot allocate a destination image of %u x %u pixels.\n", newWidth, newHeight);
    return kFailed;
  }
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(kOutputName);
  bool saved = false;
  if (fif == FIF_UNKNOWN) {
    std::printf("Cannot write \"%s\": the image library knows no format for that name.\n",
                kOutputName);
  } else {
    saved = SaveAtomically(destination, fif, kOutputName);
  }
  FreeImage_Unload(destination);
  return saved ? kWritten : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  InstallLibraryDiagnostics();
  if (argc != 3) {
    std::printf("Usage : tavimo <input_file> <ratio (double)>\n");
    return kUsage;
  }
  // Over a file-size limit a write then fails with EFBIG, which the save
  // reports and cleans up after, instead of the process being killed.
  std::signal(SIGXFSZ, SIG_IGN);

  double ratio = 0.0;
  if (!ReadRatio(argv[2], &ratio)) {
    return kFailed;
  }
  FIBITMAP* source = LoadAnyImage(argv[1], 0);
  if (!source) {
    return kFailed;
  }
  const int status = ResizeAndSave(source, ratio);
  FreeImage_Unload(source);
  return status;
}
