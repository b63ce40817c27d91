/*
 * Packs library reports and decoded images for the channel, and turns a received format code back
 * into the library's enum. An offer carries the address of the rows, not the pixels, so the image
 * must stay loaded until the tool has finished with them.
 */
#include "DecoderMessages.h"

#include <algorithm>
#include <cstring>

#include "DecoderChannel.h"

std::string ReportPayload(FREE_IMAGE_FORMAT fif, const char* text) {
  const ReportHeader header{fif};
  std::string payload(reinterpret_cast<const char*>(&header), sizeof header);
  payload += text ? text : "(null)";
  // The limit covers the header too, so an overlong text loses its end.
  payload.resize(std::min<std::size_t>(payload.size(), kLargestMessage));
  return payload;
}

Offer OfferOf(FREE_IMAGE_FORMAT fif, FIBITMAP* image) {
  Offer offer{};
  offer.fif = fif;
  offer.width = FreeImage_GetWidth(image);
  offer.height = FreeImage_GetHeight(image);
  offer.bpp = FreeImage_GetBPP(image);
  offer.pitch = FreeImage_GetPitch(image);
  offer.dotsPerMeterX = FreeImage_GetDotsPerMeterX(image);
  offer.dotsPerMeterY = FreeImage_GetDotsPerMeterY(image);
  offer.rowsAddress = reinterpret_cast<std::uintptr_t>(FreeImage_GetBits(image));
  const RGBQUAD* palette = FreeImage_GetPalette(image);
  // For 24-bit images the palette keeps the zeros of offer{}.
  if (offer.bpp == 8 && palette) {
    std::memcpy(offer.palette, palette, sizeof offer.palette);
  }
  return offer;
}

FREE_IMAGE_FORMAT FormatFromWire(std::int32_t fif) {
  // Checked before the cast: -1 or the count itself gives FIF_UNKNOWN.
  return fif >= 0 && fif < FreeImage_GetFIFCount() ? static_cast<FREE_IMAGE_FORMAT>(fif)
                                                   : FIF_UNKNOWN;
}
