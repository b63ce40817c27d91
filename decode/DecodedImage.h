#pragma once

#include <cstdint>
#include <memory>

#include <FreeImage.h>

#include "DecoderProcess.h"
#include "DecoderRows.h"

// A decoded image in the tool: a bitmap whose rows lie in memory of the
// tool's own mapping, or one whose rows stay in the decoder process
// (rowsInDecoder), its pixels then address space no page of which may be
// read. The decoder that gave it is killed once the tool holds the rows, or
// else when the image is released, and reaped then. Move-only; frees
// everything it holds when it goes.
class DecodedImage {
 public:
  DecodedImage() = default;
  // Takes rows (a mapping of rowsBytes from mmap) and makes a bitmap over
  // them; get() is null, and rows unmapped, if that fails.
  DecodedImage(std::uint8_t* rows, std::uint64_t rowsBytes, unsigned width, unsigned height,
               unsigned bpp, unsigned pitch, FREE_IMAGE_TYPE type = FIT_BITMAP);
  // A bitmap of that size whose rows are read from the decoder; get() is
  // null if the bitmap cannot be made.
  DecodedImage(std::unique_ptr<DecoderRows> rows, unsigned width, unsigned height, unsigned bpp,
               FREE_IMAGE_TYPE type = FIT_BITMAP);
  DecodedImage(DecodedImage&& other) noexcept;
  DecodedImage& operator=(DecodedImage&& other) noexcept;
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;
  ~DecodedImage();

  FIBITMAP* get() const { return bitmap_; }
  explicit operator bool() const { return bitmap_ != nullptr; }
  DecoderRows* rowsInDecoder() const { return decoderRows_.get(); }

  // The Exif or TIFF Orientation the library read with the picture (1 to 8:
  // where its first row and column lie), or 0 when it read none.
  unsigned orientation() const { return orientation_; }
  void SetOrientation(unsigned orientation) { orientation_ = orientation; }

  // Takes decoder, and kills it now unless its rows are still to be read.
  void AdoptDecoder(DecoderProcess decoder);

 private:
  void Release();

  FIBITMAP* bitmap_ = nullptr;
  std::uint8_t* rows_ = nullptr;
  std::uint64_t rowsBytes_ = 0;
  std::unique_ptr<DecoderRows> decoderRows_;
  DecoderProcess decoder_;
  unsigned orientation_ = 0;
};
