#pragma once

#include <memory>

#include <FreeImage.h>

#include "DecoderProcess.h"
#include "PictureDescription.h"
#include "SourceGeometry.h"
#include "SourceRows.h"

// A decoded image in the tool: what the picture is (its description: size,
// kind, palette, transparency and resolution; and the geometry the resize
// takes from it), and its rows as they are read (left in the decoder process,
// DecoderRows; or sent over the channel into memory of the tool's own, ReceivedRows). The decoder
// that gave it is killed once the tool holds the rows, or else when the image is released, and
// reaped then. Move-only; frees everything it holds when it goes.
class DecodedImage {
 public:
  DecodedImage() = default;
  DecodedImage(const PictureDescription& description, std::unique_ptr<SourceRows> rows);
  DecodedImage(DecodedImage&& other) noexcept;
  DecodedImage& operator=(DecodedImage&& other) noexcept;
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;
  ~DecodedImage();

  explicit operator bool() const { return rows_ != nullptr; }
  const PictureDescription& description() const { return description_; }
  const SourceGeometry& geometry() const { return geometry_; }
  SourceRows& rows() const { return *rows_; }

  // The Exif or TIFF Orientation the library read with the picture (1 to 8:
  // where its first row and column lie), or 0 when it read none.
  unsigned orientation() const { return orientation_; }
  void SetOrientation(unsigned orientation) { orientation_ = orientation; }

  // Takes decoder, and kills it now unless its rows are still to be read
  // from it (readFromDecoder).
  void AdoptDecoder(DecoderProcess decoder, bool readFromDecoder);

 private:
  void Release();

  PictureDescription description_;
  SourceGeometry geometry_;
  std::unique_ptr<SourceRows> rows_;
  DecoderProcess decoder_;
  unsigned orientation_ = 0;
};
