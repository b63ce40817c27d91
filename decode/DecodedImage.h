#pragma once

#include <cstdint>

#include <FreeImage.h>

#include "DecoderProcess.h"

// A decoded image in the tool: a bitmap whose rows lie in memory of the
// tool's own mapping, and the decoder process that gave it, which is reaped
// when the image is released (it was killed when its rows were taken; its
// memory is freed beside the rest of the run). Move-only; frees everything
// it holds when it goes.
class DecodedImage {
 public:
  DecodedImage() = default;
  // Takes rows (a mapping of rowsBytes from mmap) and makes a bitmap over
  // them; get() is null, and rows unmapped, if that fails.
  DecodedImage(std::uint8_t* rows, std::uint64_t rowsBytes, unsigned width, unsigned height,
               unsigned bpp, unsigned pitch);
  DecodedImage(DecodedImage&& other) noexcept;
  DecodedImage& operator=(DecodedImage&& other) noexcept;
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;
  ~DecodedImage();

  FIBITMAP* get() const { return bitmap_; }
  explicit operator bool() const { return bitmap_ != nullptr; }

  // Kills decoder now and reaps it when the image is released.
  void AdoptDecoder(DecoderProcess decoder);

 private:
  void Release();

  FIBITMAP* bitmap_ = nullptr;
  std::uint8_t* rows_ = nullptr;
  std::uint64_t rowsBytes_ = 0;
  DecoderProcess decoder_;
};
