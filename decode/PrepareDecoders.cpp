#include "PrepareDecoders.h"

#include <FreeImage.h>

void PrepareDecoders() {
  // libjpeg-turbo chooses its routines once, for reading and writing alike:
  // writing a small JPEG makes it choose, and reads nothing that a test's
  // stand-in for an exploited decoder would take for the input.
  FIBITMAP* picture = FreeImage_Allocate(16, 16, 24);
  FIMEMORY* file = FreeImage_OpenMemory();
  if (picture && file) {
    FreeImage_SaveToMemory(FIF_JPEG, picture, file, 0);
  }
  if (file) {
    FreeImage_CloseMemory(file);
  }
  if (picture) {
    FreeImage_Unload(picture);
  }
}
