// header_mutations SEED COUNT FILE...: mutates the headers of real pictures
// (COUNT mutants of each FILE, from the random SEED) and compares the tool's
// own reading of each header (DeclaredSize.h) with what the image library
// decodes in-process, as the tool judges a decoder (JudgeDecodedSize.h):
// any picture the library decodes that the tool would call inconsistent, or
// refuse as a bomb by a declared size the library's picture does not reach,
// is printed, and the exit status is then 1. A picture over the budget, or
// that the library cannot decode within this program's limits (a second of
// CPU time, 1 GiB of memory), stands refused.
//   header_mutations [--keep DIR] SEED COUNT FILE...   mutate and compare
//   header_mutations --show FILE...                    the reading and the library's
// With --keep, each mutant the tool reads wrongly is written to DIR.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DecodeBudget.h"
#include "DeclaredSize.h"
#include "JudgeDecodedSize.h"

namespace {

// The memory left as the tool would see it: small, so that a mutant that
// declares a large picture within the budget decodes in little time.
constexpr std::uint64_t kMemoryLeft = std::uint64_t{64} << 20;

using Bytes = std::vector<std::uint8_t>;

struct Size {
  std::uint32_t width = 0, height = 0, bpp = 0;
};

// What the library makes of a file, in-process: its header read alone, where
// the format has one, and its full decoding.
struct LibraryReading {
  FREE_IMAGE_FORMAT fif = FIF_UNKNOWN;
  bool announced = false;
  Size announcement;
  bool decoded = false;
  Size picture;
};

void SilenceLibrary(FREE_IMAGE_FORMAT, const char*) {}

FIBITMAP* Load(FREE_IMAGE_FORMAT fif, Bytes& file, int flags) {
  FIMEMORY* memory = FreeImage_OpenMemory(file.data(), static_cast<DWORD>(file.size()));
  FIBITMAP* image = FreeImage_LoadFromMemory(fif, memory, flags);
  FreeImage_CloseMemory(memory);
  return image;
}

Size SizeOfBitmap(FIBITMAP* image) {
  return Size{FreeImage_GetWidth(image), FreeImage_GetHeight(image), FreeImage_GetBPP(image)};
}

// Reads the file as the tool's decoder does, up to the full decoding when
// the announcement is within the budget.
LibraryReading ReadWithLibrary(Bytes& file, std::uint64_t budget) {
  LibraryReading reading;
  FIMEMORY* memory = FreeImage_OpenMemory(file.data(), static_cast<DWORD>(file.size()));
  reading.fif = FreeImage_GetFileTypeFromMemory(memory, 0);
  FreeImage_CloseMemory(memory);
  if (reading.fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(reading.fif)) {
    return reading;
  }
  if (FreeImage_FIFSupportsNoPixels(reading.fif)) {
    FIBITMAP* header = Load(reading.fif, file, FIF_LOAD_NOPIXELS);
    if (!header) {
      return reading;
    }
    reading.announced = true;
    reading.announcement = SizeOfBitmap(header);
    FreeImage_Unload(header);
    const Size& a = reading.announcement;
    if (JudgeDecodedSize(DeclaredSize{}, budget, a.width, a.height, a.bpp) != SizeVerdict::kTaken) {
      return reading;
    }
  }
  FIBITMAP* image = Load(reading.fif, file, 0);
  if (image) {
    reading.decoded = true;
    reading.picture = SizeOfBitmap(image);
    FreeImage_Unload(image);
  }
  return reading;
}

std::string Describe(const DeclaredSize& declared) {
  char text[160];
  if (declared.reading != SizeReading::kDeclared) {
    return declared.reading == SizeReading::kInvalid ? "unreadable" : "no reader";
  }
  std::snprintf(text, sizeof text, "%u x %u at %u to %u bits", declared.width, declared.height,
                declared.leastBpp, declared.mostBpp);
  return text;
}

std::string Describe(const Size& size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height) + " at " +
         std::to_string(size.bpp) + " bits";
}

// How a mutant came out.
enum Outcome : char {
  kNotDecoded = 'n',  // the library decodes nothing, or too large a picture
  kNotRead = 'u',     // decoded; the tool has no reading, and the budget bounds it
  kRead = 'r',        // decoded, and the tool's reading bounds it
  kWrong = 'w',       // decoded, and the tool would refuse it: what follows says why
};

// The tool's verdict on a picture the library decodes: the outcome, and for
// a picture the tool would refuse by its reading, why.
std::string Fault(const Bytes& file, const LibraryReading& library) {
  if (!library.decoded) {
    return std::string(1, kNotDecoded);
  }
  const FREE_IMAGE_FORMAT allowed = FormatTheBytesAllow(library.fif, file.data(), file.size());
  const DeclaredSize declared = ReadDeclaredSize(allowed, file.data(), file.size());
  const std::uint64_t budget = DecodeBudget(allowed, declared, file.size(), kMemoryLeft);
  const Size& p = library.picture;
  if (JudgeDecodedSize(DeclaredSize{}, budget, p.width, p.height, p.bpp) != SizeVerdict::kTaken) {
    return std::string(1, kNotDecoded);  // beyond the budget whatever the header says
  }
  std::string fault;
  if (declared.reading == SizeReading::kDeclared &&
      JudgeDecodedSize(declared, budget, declared.width, declared.height, declared.leastBpp) ==
          SizeVerdict::kOverBudget) {
    fault = "refused as a bomb by its declared size";
  }
  const Size& a = library.announcement;
  if (library.announced &&
      JudgeDecodedSize(declared, budget, a.width, a.height, a.bpp) == SizeVerdict::kInconsistent) {
    fault = "announcement " + Describe(a) + " inconsistent";
  }
  if (JudgeDecodedSize(declared, budget, p.width, p.height, p.bpp) == SizeVerdict::kInconsistent) {
    fault = "picture inconsistent";
  }
  if (fault.empty()) {
    return std::string(1, declared.reading == SizeReading::kDeclared ? kRead : kNotRead);
  }
  return std::string(1, kWrong) + fault + ": the tool reads " + Describe(declared) +
         ", the library decodes " + Describe(p) + " (" + FreeImage_GetFormatFromFIF(library.fif) +
         ")";
}

// Runs the library on file in a child process of bounded time and memory,
// as a damaged file may crash or hang it: the outcome, and what is wrong.
std::string CheckInChild(const Bytes& file) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const rlimit cpu{1, 1};
    const rlimit memory{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_AS, &memory);
    Bytes copy = file;
    const std::string fault =
        Fault(file, ReadWithLibrary(copy, LargestDecodeBudget(file.size(), kMemoryLeft)));
    const ssize_t written = write(pipeEnds[1], fault.data(), fault.size());
    _exit(written == static_cast<ssize_t>(fault.size()) ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::string fault;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
    fault.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A library that crashed or ran out of its limits decoded nothing.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !fault.empty()
             ? fault
             : std::string(1, kNotDecoded);
}

// Byte values that make fields say something else: ends of ranges, and
// small counts and types.
constexpr std::uint8_t kTelling[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x7f, 0x80, 0xfe, 0xff};

// Markers of the parts of a header that may lie past its first bytes: a
// JPEG's frame (baseline, progressive), a JPEG 2000's SIZ, a WebP's frame
// and bitstreams, a JNG's JPEG stream.
const std::string kHeaderMarks[] = {std::string("\xff\xc0", 2),
                                    std::string("\xff\xc2", 2),
                                    std::string("\xff\x51", 2),
                                    "ANMF",
                                    "VP8 ",
                                    "VP8L",
                                    "JDAT"};

// Where a picture's header lies: its first bytes, the 64 bytes from each of
// the first of kHeaderMarks, and a TIFF's first directory, wherever it is.
std::vector<std::pair<std::size_t, std::size_t>> HeaderRegions(const Bytes& file) {
  std::vector<std::pair<std::size_t, std::size_t>> regions{
      {0, std::min<std::size_t>(file.size(), 400)}};
  const std::string text(file.begin(), file.end());
  for (const std::string& mark : kHeaderMarks) {
    const std::size_t at = text.find(mark);
    if (at != std::string::npos) {
      regions.emplace_back(at, std::min<std::size_t>(file.size() - at, 64));
    }
  }
  if (file.size() > 8 && file[0] == 'I' && file[1] == 'I' && file[2] == 42) {
    const std::size_t directory =
        file[4] | file[5] << 8 | file[6] << 16 | std::size_t{file[7]} << 24;
    if (directory + 2 <= file.size()) {
      const std::size_t entries = file[directory] | file[directory + 1] << 8;
      const std::size_t end = std::min(file.size(), directory + 2 + 12 * entries);
      regions.emplace_back(directory, end - directory);
    }
  } else if (file.size() > 8 && file[0] == 'M' && file[1] == 'M' && file[3] == 42) {
    const std::size_t directory =
        std::size_t{file[4]} << 24 | file[5] << 16 | file[6] << 8 | file[7];
    if (directory + 2 <= file.size()) {
      const std::size_t entries = file[directory] << 8 | file[directory + 1];
      const std::size_t end = std::min(file.size(), directory + 2 + 12 * entries);
      regions.emplace_back(directory, end - directory);
    }
  }
  return regions;
}

// One to three changes within the header: a byte set to a telling value or
// to any, a bit flipped, or a 12-byte run (a TIFF entry) copied over another.
Bytes Mutate(const Bytes& seed, std::mt19937_64& random) {
  Bytes file = seed;
  const auto regions = HeaderRegions(seed);
  const int changes = 1 + static_cast<int>(random() % 3);
  for (int change = 0; change < changes; ++change) {
    const auto& region = regions[random() % regions.size()];
    if (region.second == 0) {
      continue;
    }
    const std::size_t at = region.first + random() % region.second;
    switch (random() % 4) {
      case 0:
        file[at] = kTelling[random() % sizeof kTelling];
        break;
      case 1:
        file[at] = static_cast<std::uint8_t>(random());
        break;
      case 2:
        file[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      default: {
        const std::size_t from = region.first + random() % region.second;
        for (std::size_t i = 0; i < 12 && at + i < file.size() && from + i < file.size(); ++i) {
          file[at + i] = seed[from + i];
        }
      }
    }
  }
  return file;
}

Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Show(int count, char** paths) {
  for (int i = 0; i < count; ++i) {
    Bytes file = ReadFile(paths[i]);
    const LibraryReading library = ReadWithLibrary(file, kMemoryLeft);
    const FREE_IMAGE_FORMAT allowed = FormatTheBytesAllow(library.fif, file.data(), file.size());
    const DeclaredSize declared = ReadDeclaredSize(allowed, file.data(), file.size());
    std::printf("%s: the tool reads %s; the library announces %s, decodes %s\n", paths[i],
                Describe(declared).c_str(),
                library.announced ? Describe(library.announcement).c_str() : "nothing",
                library.decoded ? Describe(library.picture).c_str() : "nothing");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FreeImage_SetOutputMessage(SilenceLibrary);
  if (argc >= 2 && std::strcmp(argv[1], "--show") == 0) {
    return Show(argc - 2, argv + 2);
  }
  const char* keep = nullptr;
  if (argc >= 3 && std::strcmp(argv[1], "--keep") == 0) {
    keep = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: header_mutations [--keep DIR] SEED COUNT FILE... | --show FILE...\n");
    return 2;
  }
  std::mt19937_64 random(std::strtoull(argv[1], nullptr, 10));
  const long count = std::strtol(argv[2], nullptr, 10);
  long faults = 0, mutants = 0, decoded = 0, read = 0;
  for (int i = 3; i < argc; ++i) {
    const Bytes seed = ReadFile(argv[i]);
    if (seed.empty()) {
      std::fprintf(stderr, "%s: cannot read it\n", argv[i]);
      return 2;
    }
    for (long n = 0; n < count; ++n, ++mutants) {
      const Bytes mutant = Mutate(seed, random);
      const std::string outcome = CheckInChild(mutant);
      decoded += outcome[0] != kNotDecoded ? 1 : 0;
      read += outcome[0] == kRead ? 1 : 0;
      if (outcome[0] == kWrong) {
        ++faults;
        std::printf("%s, mutant %ld: %s\n", argv[i], n, outcome.c_str() + 1);
        if (keep) {
          const std::string name = std::string(argv[i]);
          std::ofstream(
              std::string(keep) + "/" + name.substr(name.rfind('/') + 1) + "." + std::to_string(n),
              std::ios::binary)
              .write(reinterpret_cast<const char*>(mutant.data()),
                     static_cast<std::streamsize>(mutant.size()));
        }
      }
    }
  }
  std::printf("%ld mutants, %ld the library decodes, %ld of them bounded by the tool's reading, "
              "%ld the tool would refuse\n",
              mutants, decoded, read, faults);
  return faults == 0 ? 0 : 1;
}
