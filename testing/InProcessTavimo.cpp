// in_process_tavimo <input_file> <ratio>: tavimo with the image library
// decoding in this process, as a program that calls it directly does; the
// rest of the run (the checks, the resize, the writer) is the tool's own.
// What the tool's decoder process gives must match it: testing/ordinary-pictures.

#include <cstdio>

#include <FreeImage.h>

#include "DestinationSize.h"
#include "ReportLibraryMessage.h"
#include "ResizeAndSave.h"
#include "SourceGeometry.h"
#include "SourceRows.h"

int main(int argc, char** argv) {
  InstallLibraryDiagnostics();
  if (argc != 3) {
    std::printf("Usage : in_process_tavimo <input_file> <ratio (double)>\n");
    return 2;
  }
  double ratio = 0.0;
  if (!ReadRatio(argv[2], &ratio)) {
    return 1;
  }
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(argv[1], 0);
  if (fif == FIF_UNKNOWN) {
    fif = FreeImage_GetFIFFromFilename(argv[1]);
  }
  if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) {
    std::printf("File \"%s\" is not in an image format that can be read.\n", argv[1]);
    return 1;
  }
  FIBITMAP* image = FreeImage_Load(fif, argv[1], 0);
  if (!image) {
    std::printf("File \"%s\" not found.\n", argv[1]);
    return 1;
  }
  MemoryRows rows(FreeImage_GetBits(image), FreeImage_GetPitch(image), FreeImage_GetHeight(image));
  const int status = ResizeAndSave(GeometryOf(image), rows, ratio, argv[2], "filtered.tif");
  FreeImage_Unload(image);
  return status;
}
