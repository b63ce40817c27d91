/*
 * Packs what the library reports and decodes into the flat records sent to the tool, and turns a
 * received format code back into the library's enum. The functions share no state; the caller does
 * the sending.
 */
#include "DecoderMessages.h"

#include <algorithm>
#include <cstring>

#include "DecoderChannel.h"

std::string ReportPayload(FREE_IMAGE_FORMAT fif, const char* text) {
  const ReportHeader header{fif};
  std::string payload(reinterpret_cast<const char*>(&header), sizeof header);
  payload += text ? text : "(null)";
  // The limit counts the header too, so the text gets only what the header leaves of it.
  payload.resize(std::min<std::size_t>(payload.size(), kLargestMessage));
  return payload;
}

Offer OfferOf(FREE_IMAGE_FORMAT fif, FIBITMAP* image) {
  // Zeroed first, so a palette, transparency or orientation the picture lacks goes out as zeros,
  // not as stray stack bytes.
  Offer offer{};
  offer.fif = fif;
  offer.width = FreeImage_GetWidth(image);
  offer.height = FreeImage_GetHeight(image);
  offer.bpp = FreeImage_GetBPP(image);
  offer.pitch = FreeImage_GetPitch(image);
  offer.dotsPerMeterX = FreeImage_GetDotsPerMeterX(image);
  offer.dotsPerMeterY = FreeImage_GetDotsPerMeterY(image);
  offer.rowsAddress = reinterpret_cast<std::uintptr_t>(FreeImage_GetBits(image));
  offer.imageType = FreeImage_GetImageType(image);
  const RGBQUAD* palette = FreeImage_GetPalette(image);
  if (offer.bpp <= 8 && palette) {
    // An entry is 4 bytes, so a 4-bit picture copies 4 << 4 = 64 bytes, and an 8-bit one fills all
    // 1024.
    std::memcpy(offer.palette, palette, sizeof(RGBQUAD) << offer.bpp);
  }
  const unsigned transparent = static_cast<unsigned>(FreeImage_GetTransparencyCount(image));
  if (offer.bpp <= 8 && transparent > 0 && FreeImage_GetTransparencyTable(image)) {
    offer.transparencyCount = std::min(transparent, 256u);
    std::memcpy(offer.transparency, FreeImage_GetTransparencyTable(image), offer.transparencyCount);
  }
  FITAG* tag = nullptr;
  if (FreeImage_GetMetadata(FIMD_EXIF_MAIN, image, "Orientation", &tag) && tag &&
      FreeImage_GetTagType(tag) == FIDT_SHORT && FreeImage_GetTagCount(tag) == 1 &&
      FreeImage_GetTagValue(tag)) {
    // Type and count are checked above, so exactly one 16-bit value is read here; one outside 1 to
    // 8 counts as none.
    const auto value = *static_cast<const std::uint16_t*>(FreeImage_GetTagValue(tag));
    offer.orientation = value >= 1 && value <= 8 ? value : 0;
  }
  return offer;
}

FREE_IMAGE_FORMAT FormatFromWire(std::int32_t fif) {
  return fif >= 0 && fif < FreeImage_GetFIFCount() ? static_cast<FREE_IMAGE_FORMAT>(fif)
                                                   : FIF_UNKNOWN;
}
