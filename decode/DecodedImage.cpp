#include "DecodedImage.h"

#include <csignal>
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
    std::swap(decoder_, other.decoder_);
    std::swap(orientation_, other.orientation_);
  }
  return *this;
}

DecodedImage::~DecodedImage() { Release(); }

void DecodedImage::AdoptDecoder(DecoderProcess decoder, bool readFromDecoder) {
  EndDecoderProcess(&decoder_);
  decoder_ = decoder;
  if (decoder_.pid > 0 && !readFromDecoder) {
    kill(decoder_.pid, SIGKILL);
  }
}

void DecodedImage::Release() {
  // The rows go before the decoder they may be read from.
  rows_.reset();
  description_ = PictureDescription();
  geometry_ = SourceGeometry();
  orientation_ = 0;
  EndDecoderProcess(&decoder_);
}
