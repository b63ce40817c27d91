#pragma once

#include <memory>

#include "DecoderProcess.h"
#include "SourceGeometry.h"
#include "SourceRows.h"

// A decoded image in the tool: its geometry, and its rows as the resize
// reads them (left in the decoder process, DecoderRows; or sent over the
// channel into memory of the tool's own, ReceivedRows). The decoder that gave
// it is killed once the tool holds the rows, or else when the image is
// released, and reaped then. Move-only; frees everything it holds when it
// goes.
class DecodedImage {
 public:
  DecodedImage() = default;
  DecodedImage(const SourceGeometry& geometry, std::unique_ptr<SourceRows> rows)
      : geometry_(geometry), rows_(std::move(rows)) {}
  DecodedImage(DecodedImage&& other) noexcept;
  DecodedImage& operator=(DecodedImage&& other) noexcept;
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;
  ~DecodedImage();

  explicit operator bool() const { return rows_ != nullptr; }
  const SourceGeometry& geometry() const { return geometry_; }
  SourceRows& rows() const { return *rows_; }

  // Takes decoder, and kills it now unless its rows are still to be read
  // from it (readFromDecoder).
  void AdoptDecoder(DecoderProcess decoder, bool readFromDecoder);

 private:
  void Release();

  SourceGeometry geometry_;
  std::unique_ptr<SourceRows> rows_;
  DecoderProcess decoder_;
};
