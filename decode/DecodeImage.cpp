#include "DecodeImage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <FreeImage.h>

#include "DecodeBudget.h"
#include "DecodedImage.h"
#include "DecoderProcess.h"
#include "ReportLibraryMessage.h"

namespace {

// The library reads the file through these procedures, from memory.
struct MemoryInput {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t position;
};

// As fread: a last partial item is read too, but not counted.
unsigned DLL_CALLCONV ReadFromMemory(void* buffer, unsigned size, unsigned count,
                                     fi_handle handle) {
  auto* input = static_cast<MemoryInput*>(handle);
  if (size == 0 || input->position >= input->size) {
    return 0;
  }
  const std::uint64_t bytes =
      std::min(std::uint64_t{size} * count, input->size - input->position);
  std::memcpy(buffer, input->data + input->position, bytes);
  input->position += bytes;
  return static_cast<unsigned>(bytes / size);
}

unsigned DLL_CALLCONV WriteNothing(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV SeekInMemory(fi_handle handle, long offset, int origin) {
  auto* input = static_cast<MemoryInput*>(handle);
  long base = 0;
  if (origin == SEEK_CUR) {
    base = static_cast<long>(input->position);
  } else if (origin == SEEK_END) {
    base = static_cast<long>(input->size);
  } else if (origin != SEEK_SET) {
    return -1;
  }
  if ((offset < 0 && base < -offset) || (offset > 0 && base > LONG_MAX - offset)) {
    return -1;
  }
  // Like a file, the position may lie past the end; reads there give nothing.
  input->position = static_cast<std::uint64_t>(base + offset);
  return 0;
}

long DLL_CALLCONV TellInMemory(fi_handle handle) {
  return static_cast<long>(static_cast<MemoryInput*>(handle)->position);
}

FreeImageIO memoryIO{ReadFromMemory, WriteNothing, SeekInMemory, TellInMemory};

FIBITMAP* Load(FREE_IMAGE_FORMAT fif, MemoryInput* input, int flags) {
  input->position = 0;
  return FreeImage_LoadFromHandle(fif, &memoryIO, input, flags);
}

void Describe(FIBITMAP* image, DecodedImageHeader* header) {
  header->width = FreeImage_GetWidth(image);
  header->height = FreeImage_GetHeight(image);
  header->bpp = FreeImage_GetBPP(image);
}

// The outcome of the header alone, where the format can read it alone:
// kNoOutcome when the declared image may be decoded, kLoadFailed when the
// header cannot be read. Unless this is the last look at the file, the full
// decode reports whatever is wrong with it; reporting it here too would say
// it twice.
DecodeOutcome CheckDeclaredSize(FREE_IMAGE_FORMAT fif, MemoryInput* input, int flags,
                                bool lastLook, DecodedImageHeader* header) {
  if (!lastLook) {
    SilenceLibraryDiagnostics();
  }
  FIBITMAP* declared = Load(fif, input, flags | FIF_LOAD_NOPIXELS);
  InstallLibraryDiagnostics();
  if (!declared) {
    return kLoadFailed;
  }
  Describe(declared, header);
  FreeImage_Unload(declared);
  header->declaredBytes = DeclaredBitmapBytes(header->width, header->height, header->bpp);
  if (header->declaredBytes > header->memoryBudget) {
    return kDeclaresTooMuch;
  }
  return RowBytes(header->width, header->bpp) == 0 ? kRowTooLong : kNoOutcome;
}

// Writes image to the region if the tool can resize it.
DecodeOutcome HandOver(FIBITMAP* image, SharedRegion region, DecodedImageHeader* header) {
  Describe(image, header);
  const unsigned bpp = header->bpp;
  if (FreeImage_GetImageType(image) != FIT_BITMAP || (bpp != 8 && bpp != 24)) {
    return kUnsupportedKind;
  }
  const std::uint64_t rowBytes = RowBytes(header->width, bpp);
  if (rowBytes == 0) {
    return kRowTooLong;
  }
  if (rowBytes != FreeImage_GetPitch(image) || !FreeImage_GetBits(image)) {
    return kLoadFailed;
  }
  return WriteDecodedImage(region, image) ? kDecoded : kOutOfMemory;
}

// Formats that only ever hold floating-point images, which the tool refuses
// whatever their pixels: their decoders need not run past the header.
bool HoldsOnlyFloatingPoint(FREE_IMAGE_FORMAT fif) {
  return fif == FIF_EXR || fif == FIF_HDR || fif == FIF_PFM;
}

DecodeOutcome Decode(const DecodeRequest& request, DecodedImageHeader* header) {
  MemoryInput input{request.data, request.size, 0};
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromHandle(&memoryIO, &input, 0);
  if (fif == FIF_UNKNOWN && request.extensionName) {
    fif = FreeImage_GetFIFFromFilename(request.extensionName);
  }
  if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) {
    return kUnknownFormat;
  }
  header->memoryBudget = DecodeBudget(fif, request.size, request.memoryLeft);
  LimitDecoderMemory(header->memoryBudget);
  LimitDecoderTime(header->memoryBudget);
  if (FreeImage_FIFSupportsNoPixels(fif)) {
    const bool lastLook = HoldsOnlyFloatingPoint(fif);
    const DecodeOutcome outcome =
        CheckDeclaredSize(fif, &input, request.flags, lastLook, header);
    if (lastLook || (outcome != kNoOutcome && outcome != kLoadFailed)) {
      return outcome == kNoOutcome ? kUnsupportedKind : outcome;
    }
    if (outcome == kNoOutcome && (header->bpp == 8 || header->bpp == 24)) {
      AnnounceDeclaredRows(request.result, *header);
    }
  }
  errno = 0;
  FIBITMAP* image = Load(fif, &input, request.flags);
  if (!image) {
    return errno == ENOMEM ? kOutOfMemory : kLoadFailed;
  }
  const DecodeOutcome outcome = HandOver(image, request.result, header);
  FreeImage_Unload(image);
  return outcome;
}

}  // namespace

void DecodeImage(void* context) {
  const auto& request = *static_cast<const DecodeRequest*>(context);
  LockRegion(request.result);
  DecodedImageHeader header{};
  const DecodeOutcome outcome = Decode(request, &header);
  if (outcome != kDecoded) {
    header.outcome = outcome;
    WriteDecodedHeader(request.result, header);
  }
  TrimRegion(request.result);
}
