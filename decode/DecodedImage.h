#pragma once

#include <memory>

#include <FreeImage.h>

#include "DecoderProcess.h"
#include "PictureDescription.h"
#include "SourceGeometry.h"
#include "SourceRows.h"

// What a decoding still owns while its image is used (its decoder process,
// the thread that still talks to it); all of it goes with the image.
class RunningDecode {
 public:
  virtual ~RunningDecode() = default;
  // Ends whatever still runs (the decoder, and so the thread that talks to
  // it), and waits for it.
  virtual void Stop() = 0;
};

// A decoded image in the tool: what the picture is (its description: size,
// kind, palette, transparency and resolution; and the geometry the resize
// takes from it), and its rows as they are read (left in the decoder process,
// DecoderRows, also while they are still decoded, StreamedRows; or sent over the channel into
// memory of the tool's own, ReceivedRows). The decoder that gave it is killed once the tool holds
// the rows, or else when the image is released, and reaped then. Move-only; frees everything it
// holds when it goes.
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

  // Takes what the decoding still owns, to be stopped before the rows go
  // and freed after them.
  void AdoptRunningDecode(std::unique_ptr<RunningDecode> decoding);

 private:
  void Release();

  PictureDescription description_;
  SourceGeometry geometry_;
  std::unique_ptr<SourceRows> rows_;
  std::unique_ptr<RunningDecode> decoding_;
  unsigned orientation_ = 0;
};
