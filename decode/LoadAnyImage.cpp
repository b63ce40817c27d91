#include "LoadAnyImage.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AvailableMemory.h"
#include "DecodeBudget.h"
#include "DecodeImage.h"
#include "DecodedImage.h"
#include "DecoderProcess.h"

namespace {

// Until the decoder has found the format, which takes it little more than a
// read of the file, its CPU time is 2 seconds and one more for every 4 MiB
// of the file.
constexpr unsigned kLookCpuSeconds = 2;
constexpr std::uint64_t kFileBytesPerLookSecond = std::uint64_t{4} << 20;

// No format the library knows has a longer extension.
constexpr std::size_t kLongestExtension = 16;

void PrintNotFound(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" not found.");
}

// The bytes of a file the tool reads, mapped read-only.
struct InputBytes {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  int descriptor = -1;  // what is mapped: the file, or a copy in memory
};

bool Map(int descriptor, std::uint64_t size, InputBytes* bytes) {
  bytes->descriptor = descriptor;
  bytes->size = size;
  if (size == 0) {
    return true;
  }
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (data == MAP_FAILED) {
    return false;
  }
  bytes->data = static_cast<const std::uint8_t*>(data);
  return true;
}

// A pipe, a terminal or a device cannot be seeked, mapped or read twice: its
// bytes are read once, into a file in memory, and decoded from there. Gives
// up beyond most bytes.
int CopyIntoMemory(int input, std::uint64_t most, std::uint64_t* size) {
  const int copy = memfd_create("tavimo-input", MFD_CLOEXEC);
  if (copy < 0) {
    return -1;
  }
  char buffer[1 << 16];
  *size = 0;
  while (true) {
    const ssize_t got = read(input, buffer, sizeof buffer);
    if (got == 0) {
      return copy;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 || *size + static_cast<std::uint64_t>(got) > most ||
        write(copy, buffer, static_cast<std::size_t>(got)) != got) {
      close(copy);
      return -1;
    }
    *size += static_cast<std::uint64_t>(got);
  }
}

bool ReadInput(int input, std::uint64_t memoryLeft, InputBytes* bytes) {
  struct stat info {};
  if (fstat(input, &info) != 0 || S_ISDIR(info.st_mode)) {
    return false;
  }
  if (S_ISREG(info.st_mode)) {
    return Map(input, static_cast<std::uint64_t>(info.st_size), bytes);
  }
  std::uint64_t size = 0;
  const int copy = CopyIntoMemory(input, memoryLeft, &size);
  if (copy < 0) {
    return false;
  }
  if (!Map(copy, size, bytes)) {
    close(copy);
    return false;
  }
  return true;
}

void ReleaseInput(const InputBytes& bytes, int input) {
  if (bytes.data) {
    munmap(const_cast<std::uint8_t*>(bytes.data), bytes.size);
  }
  if (bytes.descriptor >= 0 && bytes.descriptor != input) {
    close(bytes.descriptor);
  }
}

// ".ext" for the text after the path's last dot, for the library to match
// against the extensions it knows; a path without a dot is matched whole.
std::string ExtensionName(const char* path) {
  const char* dot = std::strrchr(path, '.');
  const std::string extension = dot ? dot : path;
  return extension.size() <= kLongestExtension ? extension : std::string();
}

// The tool's side of a decoding: the shared region, and the memory of its
// own that the rows are fetched into.
struct Receiving {
  SharedRegion result;
  SharedRegion rows{nullptr, 0};
};

void PrepareResult(void* receiving) {
  auto* r = static_cast<Receiving*>(receiving);
  if (r->rows.size == 0) {
    r->rows = PrepareRows(r->result);
  }
}

bool FetchResult(void* receiving, pid_t decoder) {
  auto* r = static_cast<Receiving*>(receiving);
  return FetchDecodedRows(r->result, decoder, &r->rows);
}

void PrintOutcome(const char* path, const DecodedImageHeader& header, std::uint64_t fileBytes,
                  std::uint64_t memoryLeft, DecoderEnd end) {
  const auto declared = static_cast<unsigned long long>(header.declaredBytes);
  switch (header.outcome) {
    case kUnknownFormat:
      std::printf("File \"%s\" is not in an image format that can be read.\n", path);
      return;
    case kLoadFailed:
      PrintNotFound(path);
      return;
    case kUnsupportedKind:
      std::printf("%s\n", "Unsupported color mode.");
      return;
    case kOutOfMemory:
      std::printf("File \"%s\" could not be decoded within the %llu bytes of memory that a file "
                  "of %llu bytes may take.\n",
                  path, static_cast<unsigned long long>(header.memoryBudget),
                  static_cast<unsigned long long>(fileBytes));
      return;
    case kDeclaresTooMuch:
      if (header.declaredBytes > memoryLeft) {
        std::printf("File \"%s\" declares %u x %u pixels at %u bits, %llu bytes in a file of %llu "
                    "bytes: more than the %llu bytes of memory left.\n",
                    path, header.width, header.height, header.bpp, declared,
                    static_cast<unsigned long long>(fileBytes),
                    static_cast<unsigned long long>(memoryLeft));
      } else {
        std::printf("File \"%s\" declares %u x %u pixels at %u bits, %llu bytes in a file of %llu "
                    "bytes: no real image is compressed that far.\n",
                    path, header.width, header.height, header.bpp, declared,
                    static_cast<unsigned long long>(fileBytes));
      }
      return;
    case kRowTooLong:
      std::printf("File \"%s\" holds %u x %u pixels at %u bits: a row of 4294967296 bits or "
                  "more is too long for the image library.\n",
                  path, header.width, header.height, header.bpp);
      return;
    default:
      std::printf("File \"%s\" could not be decoded: %s.\n", path,
                  end.signal != 0 || end.exitStatus != 0
                      ? DescribeDecoderEnd(end).c_str()
                      : "the image library gave an inconsistent result");
      return;
  }
}

}  // namespace

FIBITMAP* LoadAnyImage(const char* path, int flags) {
  const int input = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  InputBytes bytes;
  const std::uint64_t memoryLeft = AvailableMemoryBytes();
  if (input < 0 || !ReadInput(input, memoryLeft, &bytes)) {
    PrintNotFound(path);
    if (input >= 0) {
      ReleaseInput(bytes, input);
      close(input);
    }
    return nullptr;
  }
  const std::uint64_t largestImage = LargestDecodeBudget(bytes.size, memoryLeft);
  const SharedRegion result = MapSharedRegion(largestImage);
  FIBITMAP* image = nullptr;
  DecodedImageHeader header{};
  DecoderEnd end{kNoSandbox, 0};
  if (result.size != 0) {
    const std::string extension = ExtensionName(path);
    DecodeRequest request{bytes.data, bytes.size, extension.empty() ? nullptr : extension.c_str(),
                          flags, memoryLeft, result};
    const std::uint64_t lookSeconds = kLookCpuSeconds + bytes.size / kFileBytesPerLookSecond;
    Receiving receiving{result};
    end = RunDecoderProcess(largestImage,
                            static_cast<unsigned>(std::min<std::uint64_t>(lookSeconds, 1u << 30)),
                            DecodeImage, &request,
                            DecoderSteps{PrepareResult, FetchResult, &receiving});
    if (end.signal == 0 && end.exitStatus == 0) {
      image = TakeDecodedImage(result, receiving.rows, &header);
    } else {
      munmap(result.base, result.size);
      if (receiving.rows.size != 0) {
        munmap(receiving.rows.base, receiving.rows.size);
      }
    }
  }
  ReleaseInput(bytes, input);
  close(input);
  if (!image) {
    PrintOutcome(path, header, bytes.size, memoryLeft, end);
  }
  return image;
}
