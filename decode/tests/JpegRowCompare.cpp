// jpeg_row_compare FILE...: holds the tool's JPEG row decoder to the
// library's loader in this process on each file, and prints a line for each
// ("same", "same, no bitmap", "declined" or what differs). Exits with 1 if
// any differs, 2 if a file cannot be read.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "JpegRowComparison.h"

int main(int argc, char** argv) {
  int status = 0;
  unsigned same = 0, declined = 0, differ = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::printf("%s: cannot be read\n", argv[i]);
      status = 2;
      continue;
    }
    std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    JpegRowComparison comparison = CompareJpegRows(file);
    switch (comparison.verdict) {
      case JpegRowVerdict::kSame:
        ++same;
        std::printf("%s: same%s\n", argv[i], comparison.libraryLoaded ? "" : ", no bitmap");
        break;
      case JpegRowVerdict::kDeclined:
        ++declined;
        std::printf("%s: declined\n", argv[i]);
        break;
      case JpegRowVerdict::kDiffers:
        ++differ;
        std::printf("%s: DIFFERS: %s\n", argv[i], comparison.difference.c_str());
        status = status == 0 ? 1 : status;
        break;
    }
  }
  std::printf("%u files: %u the same, %u declined, %u differ\n", same + declined + differ, same,
              declined, differ);
  return status;
}
