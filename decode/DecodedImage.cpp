#include "DecodedImage.h"

#include <utility>

DecodedImage::DecodedImage(const PictureDescription& description, std::unique_ptr<SourceRows> rows)
    : description_(description), geometry_(GeometryOf(description)), rows_(std::move(rows)) {}

DecodedImage::DecodedImage(DecodedImage&& other) noexcept { *this = std::move(other); }

DecodedImage& DecodedImage::operator=(DecodedImage&& other) noexcept {
  if (this != &other) {
    Release();
    std::swap(description_, other.description_);
    std::swap(geometry_, other.geometry_);
    std::swap(rows_, other.rows_);
    std::swap(decoding_, other.decoding_);
    std::swap(orientation_, other.orientation_);
  }
  return *this;
}

DecodedImage::~DecodedImage() { Release(); }

void DecodedImage::AdoptRunningDecode(std::unique_ptr<RunningDecode> decoding) {
  decoding_ = std::move(decoding);
}

void DecodedImage::Release() {
  // Nothing may still tell the rows how far they are final when they go,
  // and they go before the decoder they may be read from.
  if (decoding_) {
    decoding_->Stop();
  }
  rows_.reset();
  decoding_.reset();
  description_ = PictureDescription();
  geometry_ = SourceGeometry();
  orientation_ = 0;
}
