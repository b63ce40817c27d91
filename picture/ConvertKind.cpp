/*
 * Turns a picture of any supported kind into 8-bit grey or 24-bit colour, laying transparent
 * pixels over a background colour. ConvertKind chooses a case by type, depth, palette and
 * transparency, and most cases hand Map a function that makes one pixel. ConvertedBpp foretells
 * the resulting depth from a description alone, so its conditions and those of ConvertKind have to
 * change together. Results are new bitmaps, and the source is left as it was.
 */
#include "ConvertKind.h"

#include <cstdint>
#include <cstring>

namespace {

// round(n / d) for an odd d: no quotient lies exactly half-way.
std::uint8_t Rounded(std::uint64_t n, std::uint64_t d) {
  // Adds half of d before dividing, with both sides doubled to stay in whole numbers. Callers keep
  // n / d at 255 or less, so the cast loses nothing.
  return static_cast<std::uint8_t>((2 * n + d) / (2 * d));
}

// Alpha 255 gives c and alpha 0 gives b exactly. For c = 100, alpha = 128, b = 50 the sum is 12800
// + 6350 = 19150, and 19150 / 255 rounds to 75.
std::uint8_t Composite8(unsigned c, unsigned alpha, unsigned b) {
  return Rounded(std::uint64_t{c} * alpha + std::uint64_t{b} * (255 - alpha), 255);
}

// b has 8 bits, so it is scaled by 257 to the 16-bit range. One division removes both the alpha's
// scale and the 16-bit scale, which rounds once instead of twice. The products need 64 bits.
std::uint8_t Composite16(unsigned c, unsigned alpha, unsigned b) {
  return Rounded(std::uint64_t{c} * alpha + std::uint64_t{257} * b * (65535 - alpha),
                 std::uint64_t{65535} * 257);
}

// 65535 / 257 is 255 exactly, so the ends of the range are kept; 128 gives 0 and 129 gives 1.
std::uint8_t Level16(unsigned v) { return Rounded(v, 257); }

bool IsGreyType(const PictureDescription& picture) {
  return picture.colourType == FIC_MINISBLACK || picture.colourType == FIC_MINISWHITE;
}

// Looks only at the entries the transparency table lists; a table of nothing but 255 counts as
// opaque.
bool HasTransparentEntry(const PictureDescription& picture) {
  for (unsigned i = 0; i < picture.transparencyCount; ++i) {
    if (picture.transparency[i] != 255) {
      return true;
    }
  }
  return false;
}

// Whether some pixel of a 32-bit picture has an alpha other than 0.
bool AnyAlpha(FIBITMAP* picture) {
  const unsigned width = FreeImage_GetWidth(picture);
  const unsigned height = FreeImage_GetHeight(picture);
  for (unsigned y = 0; y < height; ++y) {
    const std::uint8_t* row = FreeImage_GetScanLine(picture, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      if (row[std::size_t{x} * 4 + FI_RGBA_ALPHA] != 0) {
        return true;
      }
    }
  }
  return false;
}

// Index x of a row of 1, 4 or 8 bits a pixel, the first pixel in the high
// bits of its byte.
unsigned IndexAt(const std::uint8_t* row, unsigned x, unsigned bpp) {
  switch (bpp) {
    case 1:
      // Pixel 10 is in byte 1, shifted down by 7 - 2 = 5.
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
      // Even pixels are in the high half of the byte, odd ones in the low half.
      return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
    default:
      return row[x];
  }
}

// A new bitmap of the same size and resolution as like, but not its palette: at 8 bits it gets a
// rising grey ramp, so callers must store levels, not the source's indices.
OwnedBitmap Allocate(FIBITMAP* like, unsigned bpp) {
  OwnedBitmap result(FreeImage_Allocate(static_cast<int>(FreeImage_GetWidth(like)),
                                        static_cast<int>(FreeImage_GetHeight(like)),
                                        static_cast<int>(bpp)));
  if (!result) {
    return nullptr;
  }
  if (bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(result.get());
    for (unsigned i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
  }
  FreeImage_SetDotsPerMeterX(result.get(), FreeImage_GetDotsPerMeterX(like));
  FreeImage_SetDotsPerMeterY(result.get(), FreeImage_GetDotsPerMeterY(like));
  return result;
}

// Keeps the palette as it is, so a grey picture whose ramp falls from white stays that way.
OwnedBitmap Copy(FIBITMAP* picture) {
  OwnedBitmap copy(FreeImage_Clone(picture));
  return copy;
}

// Each pixel of out (rows of outBpp bits) from its pixel of in by pixel.
template <typename Pixel>
OwnedBitmap Map(FIBITMAP* in, unsigned outBpp, Pixel pixel) {
  // pixel is given the whole source row and x, because pixels of 1 or 4 bits have no address of
  // their own. It must write all outBpp / 8 bytes of its output pixel.
  OwnedBitmap out = Allocate(in, outBpp);
  if (!out) {
    return nullptr;
  }
  const unsigned width = FreeImage_GetWidth(in);
  const unsigned height = FreeImage_GetHeight(in);
  for (unsigned y = 0; y < height; ++y) {
    const std::uint8_t* from = FreeImage_GetScanLine(in, static_cast<int>(y));
    std::uint8_t* to = FreeImage_GetScanLine(out.get(), static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      pixel(from, x, to + std::size_t{x} * (outBpp / 8));
    }
  }
  return out;
}

}  // namespace

bool IsPlainGreyOrColour(const PictureDescription& picture) {
  if (picture.type != FIT_BITMAP) {
    return false;
  }
  const unsigned bpp = picture.bpp;
  // A 24-bit picture passes whatever its palette fields say; an 8-bit one needs a grey ramp and no
  // transparent entry.
  return bpp == 24 || (bpp == 8 && IsGreyType(picture) && !HasTransparentEntry(picture));
}

bool IsPlainGreyOrColour(FIBITMAP* picture) { return IsPlainGreyOrColour(DescriptionOf(picture)); }

unsigned ConvertedBpp(const PictureDescription& picture) {
  const unsigned bpp = picture.bpp;
  const FREE_IMAGE_TYPE type = picture.type;
  // Grey with a transparent entry counts as colour, since the background that shows through may be
  // coloured. For types that ConvertKind refuses the answer is 24 all the same, so it does not
  // tell whether a conversion will succeed.
  const bool grey = type == FIT_UINT16 || (type == FIT_BITMAP && bpp <= 8 && IsGreyType(picture) &&
                                           !HasTransparentEntry(picture));
  return grey ? 8 : 24;
}

unsigned ConvertedBpp(FIBITMAP* picture) { return ConvertedBpp(DescriptionOf(picture)); }

OwnedBitmap ConvertKind(FIBITMAP* picture, RGBQUAD background) {
  const unsigned bpp = FreeImage_GetBPP(picture);
  const unsigned b = background.rgbBlue, g = background.rgbGreen, r = background.rgbRed;
  switch (FreeImage_GetImageType(picture)) {
    case FIT_UINT16:
      return Map(picture, 8, [](const std::uint8_t* row, unsigned x, std::uint8_t* out) {
        out[0] = Level16(reinterpret_cast<const std::uint16_t*>(row)[x]);
      });
    case FIT_RGB16:
      return Map(picture, 24, [](const std::uint8_t* row, unsigned x, std::uint8_t* out) {
        const FIRGB16& p = reinterpret_cast<const FIRGB16*>(row)[x];
        out[FI_RGBA_BLUE] = Level16(p.blue);
        out[FI_RGBA_GREEN] = Level16(p.green);
        out[FI_RGBA_RED] = Level16(p.red);
      });
    case FIT_RGBA16:
      return Map(picture, 24, [=](const std::uint8_t* row, unsigned x, std::uint8_t* out) {
        const FIRGBA16& p = reinterpret_cast<const FIRGBA16*>(row)[x];
        out[FI_RGBA_BLUE] = Composite16(p.blue, p.alpha, b);
        out[FI_RGBA_GREEN] = Composite16(p.green, p.alpha, g);
        out[FI_RGBA_RED] = Composite16(p.red, p.alpha, r);
      });
    case FIT_BITMAP:
      break;
    default:
      // Other types, such as floating-point ones, are not converted.
      return nullptr;
  }
  if (bpp == 24 || IsPlainGreyOrColour(picture)) {
    return Copy(picture);
  }
  // An alpha of 0 throughout is taken as an unused channel. Composited, such a picture would turn
  // into plain background.
  if (bpp == 32 && !AnyAlpha(picture)) {
    return Map(picture, 24, [](const std::uint8_t* row, unsigned x, std::uint8_t* out) {
      // Blue, green and red lie in the same order at both depths, with alpha as the fourth byte.
      std::memcpy(out, row + std::size_t{x} * 4, 3);
    });
  }
  if (bpp == 32) {
    return Map(picture, 24, [=](const std::uint8_t* row, unsigned x, std::uint8_t* out) {
      const std::uint8_t* p = row + std::size_t{x} * 4;
      const unsigned alpha = p[FI_RGBA_ALPHA];
      out[FI_RGBA_BLUE] = Composite8(p[FI_RGBA_BLUE], alpha, b);
      out[FI_RGBA_GREEN] = Composite8(p[FI_RGBA_GREEN], alpha, g);
      out[FI_RGBA_RED] = Composite8(p[FI_RGBA_RED], alpha, r);
    });
  }
  if (bpp != 1 && bpp != 4 && bpp != 8) {
    return nullptr;
  }
  const RGBQUAD* palette = FreeImage_GetPalette(picture);
  const PictureDescription description = DescriptionOf(picture);
  // Only 1-bit and 4-bit pictures get this far with a plain grey ramp, as 8-bit ones were copied
  // above. The level is looked up in the palette, so a ramp that starts at white comes out right;
  // red serves for the three equal channels.
  if (IsGreyType(description) && !HasTransparentEntry(description)) {
    return Map(picture, 8, [=](const std::uint8_t* row, unsigned x, std::uint8_t* out) {
      out[0] = palette[IndexAt(row, x, bpp)].rgbRed;
    });
  }
  // Each entry's colour once composited.
  std::uint8_t alphas[256];
  // Entries beyond the end of the transparency table, or without one, are opaque.
  std::memset(alphas, 255, sizeof alphas);
  const unsigned transparent = FreeImage_GetTransparencyCount(picture);
  if (const BYTE* table = FreeImage_GetTransparencyTable(picture)) {
    std::memcpy(alphas, table, transparent < 256 ? transparent : 256);
  }
  RGBQUAD shown[256];
  const unsigned entries = 1u << bpp;
  // Each entry is composited once instead of once a pixel. Only the first 1 << bpp are filled, and
  // IndexAt yields no index beyond them.
  for (unsigned i = 0; i < entries; ++i) {
    shown[i].rgbBlue = Composite8(palette[i].rgbBlue, alphas[i], b);
    shown[i].rgbGreen = Composite8(palette[i].rgbGreen, alphas[i], g);
    shown[i].rgbRed = Composite8(palette[i].rgbRed, alphas[i], r);
  }
  // shown can be captured by reference because Map calls the function before it returns and keeps
  // no copy.
  return Map(picture, 24, [&shown, bpp](const std::uint8_t* row, unsigned x, std::uint8_t* out) {
    const RGBQUAD& entry = shown[IndexAt(row, x, bpp)];
    out[FI_RGBA_BLUE] = entry.rgbBlue;
    out[FI_RGBA_GREEN] = entry.rgbGreen;
    out[FI_RGBA_RED] = entry.rgbRed;
  });
}
