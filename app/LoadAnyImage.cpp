/*
 * Picks a format, checks that the library can read it, then loads the image; each failure prints
 * its line and returns null.
 */
#include "LoadAnyImage.h"

#include <cstdio>

namespace {

void PrintNotFound(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" not found.");
}

bool CanOpenForReading(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    return false;
  }
  std::fclose(file);
  return true;
}

}  // namespace

FIBITMAP* LoadAnyImage(const char* path, int flags) {
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path, 0);
  if (fif == FIF_UNKNOWN) {
    fif = FreeImage_GetFIFFromFilename(path);
  }
  if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) {
    // Opening the file serves only to choose the message: one that opens exists but has no
    // readable format.
    if (CanOpenForReading(path)) {
      std::printf("File \"%s\" is not in an image format that can be read.\n", path);
    } else {
      PrintNotFound(path);
    }
    return nullptr;
  }
  FIBITMAP* image = FreeImage_Load(fif, path, flags);
  if (!image) {
    PrintNotFound(path);
  }
  return image;
}
