// libFuzzer harness for the tool's side of the decoder channel:
// ReceiveDecodedImage and its checks of every message against the budget
// and the memory left, fed what a stand-in decoder sends (the input's
// layout is in ChannelFuzzInput.h). The stand-in's bytes are written to its
// end of a socket pair, which it then shuts for writing; its rows lie in
// this process, which the tool reads as the decoder's, with an unmapped
// page after them. What the tool accepts is checked: an image only with
// the outcome kDecoded, of a kind and size within the rules (and within the
// size the file's header declares, where the tool reads it), its rows those
// offered. Each input is received twice: as tavimo asks (8-bit and 24-bit
// bitmaps alone) and as a caller that converts any kind asks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BitmapLayout.h"
#include "ChannelFuzzInput.h"
#include "CopyDecodedImage.h"
#include "DecodeBudget.h"
#include "DeclaredSize.h"
#include "DecoderMessages.h"
#include "DecoderRows.h"
#include "InputBytes.h"
#include "ReceiveDecodedImage.h"
#include "ReportLibraryMessage.h"

namespace {

constexpr std::size_t kFrameBytes = 5;

// The stand-in decoder's rows, and an unmapped page after them.
const std::uint8_t* standInRows = nullptr;

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

std::uint16_t Read16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Points each offer's small rowsAddress into the stand-in's rows; returns
// the offset of the first offer's rows, or -1 when it has none or lies out.
std::int64_t PlaceOffers(std::uint8_t* stream, std::size_t size) {
  std::int64_t first = -2;
  for (std::size_t at = 0; at + kFrameBytes <= size;) {
    std::uint32_t length = 0;
    std::memcpy(&length, stream + at + 1, sizeof length);
    if (length > kLargestMessage || at + kFrameBytes + length > size) {
      break;
    }
    Offer offer{};
    if (stream[at] == kOfferMessage && length == sizeof offer) {
      std::memcpy(&offer, stream + at + kFrameBytes, sizeof offer);
      const std::uint64_t offset = offer.rowsAddress;
      if (first == -2) {
        first = offset < kStandInRowsBytes ? static_cast<std::int64_t>(offset) : -1;
      }
      if (offset < kStandInRowsBytes) {
        offer.rowsAddress = reinterpret_cast<std::uintptr_t>(standInRows + offset);
        std::memcpy(stream + at + kFrameBytes, &offer, sizeof offer);
      }
    }
    at += kFrameBytes + length;
  }
  return first < 0 ? -1 : first;
}

// Whether a bitmap is of a kind the tool takes: 8 or 24 bits, or with
// anyKind one of the kinds a converting caller takes.
bool TakenKind(const PictureDescription& image, bool anyKind) {
  const unsigned bpp = image.bpp;
  switch (image.type) {
    case FIT_BITMAP:
      return bpp == 8 || bpp == 24 || (anyKind && (bpp == 1 || bpp == 4 || bpp == 32));
    case FIT_UINT16:
      return anyKind && bpp == 16;
    case FIT_RGB16:
      return anyKind && bpp == 48;
    case FIT_RGBA16:
      return anyKind && bpp == 64;
    default:
      return false;
  }
}

void CheckImage(const DecodeResult& result, const InputBytes& file, std::uint64_t memoryLeft,
                std::int64_t rowsOffset, bool anyKind) {
  if (!result.image) {
    Check(result.failure.outcome != kDecoded, "an outcome kDecoded without an image");
    return;
  }
  const SourceGeometry& image = result.image.geometry();
  Check(result.failure.outcome == kDecoded && result.problem == DecodeProblem::kNone,
        "an image with another outcome");
  const PictureDescription& description = result.image.description();
  const unsigned width = image.width;
  const unsigned height = image.height;
  const unsigned bpp = image.bpp;
  Check(TakenKind(description, anyKind), "an image of a kind not taken");
  Check(anyKind || result.image.orientation() == 0, "an orientation unasked for");
  Check(result.image.orientation() <= 8, "an orientation that cannot be");
  Check(
      width == result.failure.width && height == result.failure.height && bpp == result.failure.bpp,
      "an image of another size than its outcome");
  const std::uint64_t rowBytes = RowBytes(width, bpp);
  Check(rowBytes != 0 && RowPitch(image) == rowBytes, "rows laid out otherwise");
  const std::uint64_t bytes = rowBytes * height;
  const FREE_IMAGE_FORMAT allowed = FormatTheBytesAllow(result.fif, file.data, file.size);
  const DeclaredSize declared = ReadDeclaredSize(allowed, file.data, file.size);
  Check(bytes <= DecodeBudget(allowed, declared, file.size, memoryLeft),
        "an image over its budget");
  Check(declared.reading != SizeReading::kDeclared || LiesWithin(declared, width, height, bpp),
        "an image larger than its header declares");
  // The rows are copied out as the resize would, or whole as a converting
  // caller does.
  std::vector<std::uint8_t> copied;
  const std::uint8_t* rows = nullptr;
  if (anyKind) {
    FIBITMAP* copy = CopyDecodedImage(result.image);
    if (copy) {
      copied.assign(FreeImage_GetBits(copy), FreeImage_GetBits(copy) + bytes);
      FreeImage_Unload(copy);
    }
    rows = copy ? copied.data() : nullptr;
  } else {
    std::vector<std::uint32_t> all(height);
    for (std::uint32_t y = 0; y < height; ++y) {
      all[y] = y;
    }
    copied.resize(bytes);
    rows =
        result.image.rows().Copy(all.data(), all.size(), copied.data()) ? copied.data() : nullptr;
  }
  if (rows && rowsOffset >= 0 &&
      static_cast<std::uint64_t>(rowsOffset) + bytes <= kStandInRowsBytes) {
    Check(std::memcmp(rows, standInRows + rowsOffset, bytes) == 0, "rows other than offered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLibraryDiagnostics();
  const long page = sysconf(_SC_PAGESIZE);
  void* rows = mmap(nullptr, kStandInRowsBytes + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (rows == MAP_FAILED) {
    std::abort();
  }
  auto* bytes = static_cast<std::uint8_t*>(rows);
  for (std::uint64_t i = 0; i < kStandInRowsBytes; ++i) {
    bytes[i] = StandInRowByte(i);
  }
  if (mprotect(bytes + kStandInRowsBytes, page, PROT_NONE) != 0) {
    std::abort();
  }
  standInRows = bytes;
  // The library's reports the tool prints are not what is checked here.
  if (!std::freopen("/dev/null", "w", stdout)) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  const std::uint64_t memoryLeft = MemoryLeft(Read16(data));
  const std::size_t fileBytes = std::min<std::size_t>(Read16(data + 2), size - 4);
  InputBytes file;
  file.data = data + 4;
  file.size = fileBytes;
  std::vector<std::uint8_t> stream(data + 4 + fileBytes, data + size);
  const std::int64_t rowsOffset = PlaceOffers(stream.data(), stream.size());

  for (const bool anyKind : {false, true}) {
    DecoderProcess decoder;  // no process: pid -1, nothing to end
    DecoderChannel standIn;
    if (!OpenChannelPair(&decoder.channel, &standIn)) {
      std::abort();
    }
    // A stream socket's buffer holds more than the fuzzer's longest input
    // (-max_len in scripts/fuzz); anything beyond is cut.
    std::size_t sent = 0;
    while (sent < stream.size()) {
      const ssize_t written = send(standIn.outgoing, stream.data() + sent, stream.size() - sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
      if (written <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(written);
    }
    shutdown(standIn.outgoing, SHUT_WR);
    {
      const DecodeResult result =
          ReceiveDecodedImage(&decoder, getpid(), file, memoryLeft, anyKind);
      CheckImage(result, file, memoryLeft, rowsOffset, anyKind);
    }
    CloseChannel(&decoder.channel);
    CloseChannel(&standIn);
  }
  return 0;
}
