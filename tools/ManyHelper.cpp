// tavimo-many-helper: what tavimo-many asks of the tool's own code, so that
// the script repeats none of it.
//   cpus                          the usable CPUs (UsableCpus.h)
//   ratio RATIO                   whether tavimo takes RATIO
//   ratio-for SIZE FILE           the ratio that gives FILE the size SIZE:
//                                 width=N, height=N or fit=WxH, from the
//                                 size the sandboxed decoder reads
//   shard K N                     of the NUL-separated names on standard
//                                 input, a line "1" for each in share K of N,
//                                 else "0"
//   show TEXT                     TEXT with its control characters escaped
//   depth FILE                    the bits a pixel of FILE, as ratio-for
//                                 reads its size
//   plain-bmp INPUT OUTPUT        a BMP of a header the library does not
//                                 read, written with one it reads
//                                 (PlainBmp.h); exit 1 for any other file
//   sizes                         of the NUL-separated names on standard
//                                 input, a line for each with the size in
//                                 bytes of the file it names, 0 for none
//   transform [OPTION]... SIZE INPUT OUTPUT
//                                 INPUT resized to SIZE (ratio=R or one of
//                                 ratio-for's) and written to OUTPUT, as
//                                 TransformOptions (Transform.h) say:
//                                 --format tif|png|jpg|webp, --quality N,
//                                 --smooth, --convert, --background RRGGBB,
//                                 --auto-rotate
//   kind FILE                     palette, grey, colour or other: the
//                                 picture's kind as the sandboxed decoder
//                                 reads it
// Each prints its lines on standard output and exits with 0, or with 1 after
// the line that says why not; 2 for a command line it does not know.

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "CgroupHierarchy.h"
#include "DestinationSize.h"
#include "KernelChoice.h"
#include "LoadAnyImage.h"
#include "PlainBmp.h"
#include "ReportLibraryMessage.h"
#include "ShowControlCharacters.h"
#include "SizeRatio.h"
#include "ThreadsSetting.h"
#include "Transform.h"
#include "UsableCpus.h"
#include "WholeNumber.h"

namespace {

// TAVIMO_MANY_SYSROOT, for tests, puts the /proc and /sys read under a
// directory of made-up files.
int PrintUsableCpus() {
  const char* root = std::getenv("TAVIMO_MANY_SYSROOT");
  if (!root || !*root) {
    std::printf("%u\n", UsableCpus());
    return 0;
  }
  const std::string sys = root;
  std::printf("%u\n",
              UsableCpus(CpuSources{sched_getaffinity, ReadSmallFile(sys + "/proc/self/cgroup"),
                                    sys + "/sys/fs/cgroup", sys + "/sys/fs/cgroup/cpu"}));
  return 0;
}

// As tavimo reads it, and a ratio written as a percentage, which tavimo
// would read as a hundred times too large.
int CheckRatio(const char* text) {
  double ratio = 0;
  if (!ReadRatio(text, &ratio)) {
    return 1;
  }
  if (std::strchr(text, '%')) {
    std::printf("The ratio \"%s\" is read as %.15g, not as a percentage: did you mean %.15g?\n",
                text, ratio, ratio / 100);
    return 1;
  }
  return 0;
}

int PrintRatioFor(const std::string& size, const char* path) {
  const std::string::size_type equals = size.find('=');
  const std::string kind = size.substr(0, equals);
  const char* value = equals == std::string::npos ? "" : size.c_str() + equals + 1;
  const std::optional<Box> box = kind == "fit" ? ReadBox(value) : std::nullopt;
  const std::optional<unsigned> side =
      kind == "width" || kind == "height" ? ReadSide(value) : std::nullopt;
  if (!box && !side) {
    std::printf("No size \"%s\": width=N, height=N or fit=WxH, each side from 1 to 2147483647.\n",
                ShowControlCharacters(size).c_str());
    return 2;
  }
  InstallLibraryDiagnostics();
  const std::optional<ImageSize> image = ReadImageSize(path);
  if (!image) {
    return 1;
  }
  const unsigned width = image->width, height = image->height, bpp = image->bpp;
  double ratio = 0;
  if (box) {
    ratio = RatioToFit(width, height, box->width, box->height);
  } else {
    ratio = RatioForSide(kind == "width" ? width : height, side.value_or(1));
  }
  // The tool's own check of the size, with its own line when it refuses.
  const std::string text = RatioText(ratio);
  unsigned newWidth = 0, newHeight = 0;
  if (!ComputeDestinationSize(width, height, bpp, std::strtod(text.c_str(), nullptr), text.c_str(),
                              &newWidth, &newHeight)) {
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int PrintDepth(const char* path) {
  InstallLibraryDiagnostics();
  const std::optional<ImageSize> image = ReadImageSize(path);
  if (!image) {
    return 1;
  }
  std::printf("%u\n", image->bpp);
  return 0;
}

int PrintSizes() {
  std::string name;
  while (std::getline(std::cin, name, '\0')) {
    struct stat status {};
    const bool regular = stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    std::printf("%lld\n", regular ? static_cast<long long>(status.st_size) : 0LL);
  }
  return 0;
}

// 32-bit FNV-1a: a hash that any language can repeat in a few lines.
std::uint32_t NameHash(const std::string& name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

int PrintShare(const char* shareText, const char* sharesText) {
  const std::optional<std::uint64_t> share = WholeNumber(shareText);
  const std::optional<std::uint64_t> shares = WholeNumber(sharesText);
  if (!share || !shares || *shares == 0 || *share >= *shares) {
    return 2;
  }
  std::string name;
  while (std::getline(std::cin, name, '\0')) {
    std::fputs(NameHash(name) % *shares == *share ? "1\n" : "0\n", stdout);
  }
  return 0;
}

// Each line on its own, and the line breaks shown too: a name must stay on
// the line that reports it.
int Show(const char* text) {
  const std::string whole = text;
  std::string shown;
  std::string::size_type begin = 0;
  for (std::string::size_type end; (end = whole.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    shown += ShowControlCharacters(whole.substr(begin, end - begin)) + "\\x0a";
  }
  shown += ShowControlCharacters(whole.substr(begin));
  std::printf("%s\n", shown.c_str());
  return 0;
}

int PrintKind(const char* path) {
  InstallLibraryDiagnostics();
  const std::optional<PictureKind> kind = ReadPictureKind(path);
  if (!kind) {
    return 1;
  }
  const char* names[] = {"palette", "grey", "colour", "other"};
  std::printf("%s\n", names[static_cast<int>(*kind)]);
  return 0;
}

// Six hexadecimal digits, red, green and blue.
std::optional<RGBQUAD> ReadColour(const char* text) {
  if (std::strlen(text) != 6 || std::strspn(text, "0123456789abcdefABCDEF") != 6) {
    return std::nullopt;
  }
  const unsigned long value = std::strtoul(text, nullptr, 16);
  RGBQUAD colour{};
  colour.rgbRed = static_cast<BYTE>(value >> 16);
  colour.rgbGreen = static_cast<BYTE>(value >> 8);
  colour.rgbBlue = static_cast<BYTE>(value);
  return colour;
}

// transform's options, then SIZE INPUT OUTPUT; 2, after a line on standard
// error, for a command line it does not take.
int Transform(int argc, char** argv) {
  TransformOptions options;
  int at = 2;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    const std::string option = argv[at];
    const char* value = at + 1 < argc ? argv[at + 1] : nullptr;
    if (option == "--format" && value && ReadOutputFormat(value)) {
      options.format = *ReadOutputFormat(value);
      ++at;
    } else if (option == "--quality" && value && WholeNumber(value) &&
               *WholeNumber(value) >= kLeastQuality && *WholeNumber(value) <= kMostQuality) {
      options.quality = static_cast<int>(*WholeNumber(value));
      ++at;
    } else if (option == "--background" && value && ReadColour(value)) {
      options.background = *ReadColour(value);
      ++at;
    } else if (option == "--smooth") {
      options.smooth = true;
    } else if (option == "--convert") {
      options.convert = true;
    } else if (option == "--auto-rotate") {
      options.autoRotate = true;
    } else {
      std::fprintf(stderr, "tavimo-many-helper transform: no option \"%s\"%s\n",
                   ShowControlCharacters(option).c_str(),
                   value ? (" " + ShowControlCharacters(value)).c_str() : "");
      return 2;
    }
  }
  if (argc - at != 3) {
    std::fprintf(stderr, "Usage: tavimo-many-helper transform [--format tif|png|jpg|webp] "
                         "[--quality N] [--smooth] [--convert] [--background RRGGBB] "
                         "[--auto-rotate] SIZE INPUT OUTPUT\n");
    return 2;
  }
  const std::optional<WantedSize> size = ReadWantedSize(argv[at]);
  if (!size) {
    std::printf("No size \"%s\": ratio=R, width=N, height=N or fit=WxH, each side from 1 to "
                "2147483647.\n",
                ShowControlCharacters(argv[at]).c_str());
    return 2;
  }
  InstallLibraryDiagnostics();
  std::signal(SIGPIPE, SIG_IGN);
  if (!CheckThreadsSetting() || !ChooseKernelFromEnvironment()) {
    return 1;
  }
  std::signal(SIGXFSZ, SIG_IGN);
  return RunTransform(options, *size, argv[at + 1], argv[at + 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "cpus" && argc == 2) {
    return PrintUsableCpus();
  }
  if (command == "ratio" && argc == 3) {
    return CheckRatio(argv[2]);
  }
  if (command == "ratio-for" && argc == 4) {
    return PrintRatioFor(argv[2], argv[3]);
  }
  if (command == "shard" && argc == 4) {
    return PrintShare(argv[2], argv[3]);
  }
  if (command == "show" && argc == 3) {
    return Show(argv[2]);
  }
  if (command == "kind" && argc == 3) {
    return PrintKind(argv[2]);
  }
  if (command == "transform") {
    return Transform(argc, argv);
  }
  if (command == "depth" && argc == 3) {
    return PrintDepth(argv[2]);
  }
  if (command == "sizes" && argc == 2) {
    return PrintSizes();
  }
  if (command == "plain-bmp" && argc == 4) {
    return WritePlainBmp(argv[2], argv[3]);
  }
  std::fprintf(stderr, "Usage: tavimo-many-helper cpus | ratio RATIO | ratio-for SIZE FILE | "
                       "shard K N | show TEXT | transform [OPTION]... SIZE INPUT OUTPUT | "
                       "kind FILE | depth FILE | plain-bmp INPUT OUTPUT | sizes\n");
  return 2;
}
