#include "DecodedImage.h"

#include <csignal>
#include <utility>

#include <sys/mman.h>

#include "UnreadableBitmap.h"

DecodedImage::DecodedImage(std::uint8_t* rows, std::uint64_t rowsBytes, unsigned width,
                           unsigned height, unsigned bpp, unsigned pitch, FREE_IMAGE_TYPE type)
    : rows_(rows), rowsBytes_(rowsBytes) {
  bitmap_ = FreeImage_ConvertFromRawBitsEx(FALSE, rows, type, static_cast<int>(width),
                                           static_cast<int>(height), static_cast<int>(pitch), bpp,
                                           0, 0, 0);
  if (!bitmap_) {
    Release();
  }
}

DecodedImage::DecodedImage(std::unique_ptr<DecoderRows> rows, unsigned width, unsigned height,
                           unsigned bpp, FREE_IMAGE_TYPE type)
    : bitmap_(AllocateUnreadableBitmap(width, height, bpp, type)), decoderRows_(std::move(rows)) {
  if (!bitmap_) {
    Release();
  }
}

DecodedImage::DecodedImage(DecodedImage&& other) noexcept { *this = std::move(other); }

DecodedImage& DecodedImage::operator=(DecodedImage&& other) noexcept {
  if (this != &other) {
    Release();
    std::swap(bitmap_, other.bitmap_);
    std::swap(rows_, other.rows_);
    std::swap(rowsBytes_, other.rowsBytes_);
    std::swap(decoderRows_, other.decoderRows_);
    std::swap(decoder_, other.decoder_);
    std::swap(orientation_, other.orientation_);
  }
  return *this;
}

DecodedImage::~DecodedImage() { Release(); }

void DecodedImage::AdoptDecoder(DecoderProcess decoder) {
  EndDecoderProcess(&decoder_);
  decoder_ = decoder;
  if (decoder_.pid > 0 && !decoderRows_) {
    kill(decoder_.pid, SIGKILL);
  }
}

void DecodedImage::Release() {
  if (bitmap_ && decoderRows_) {
    ReleaseUnreadableBitmap(bitmap_);
  } else if (bitmap_) {
    FreeImage_Unload(bitmap_);
  }
  bitmap_ = nullptr;
  decoderRows_.reset();
  if (rows_) {
    munmap(rows_, rowsBytes_);
    rows_ = nullptr;
    rowsBytes_ = 0;
  }
  EndDecoderProcess(&decoder_);
}
