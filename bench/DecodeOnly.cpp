// The library's decoding of one file alone, in the format it detects, for
// whole runs of the tool to be measured against: decode_only FILE.
#include <FreeImage.h>

int main(int argc, char** argv) {
  FIBITMAP* image =
      argc == 2 ? FreeImage_Load(FreeImage_GetFileType(argv[1], 0), argv[1], 0) : nullptr;
  FreeImage_Unload(image);
  return image ? 0 : 1;
}
