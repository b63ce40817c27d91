#pragma once

#include <FreeImage.h>

#include "OwnedBitmap.h"
#include "PictureDescription.h"

// Whether picture is already a kind the resampler takes as it is: an 8-bit
// grey bitmap (FIC_MINISBLACK or FIC_MINISWHITE) with no transparent entry,
// or a 24-bit one.
bool IsPlainGreyOrColour(const PictureDescription& picture);
bool IsPlainGreyOrColour(FIBITMAP* picture);

// The bits a pixel of ConvertKind's result: 8 for grey, 24 for colour.
unsigned ConvertedBpp(const PictureDescription& picture);
unsigned ConvertedBpp(FIBITMAP* picture);

// picture, of any kind LoadImageOfAnyKind takes, made an 8-bit grey or a
// 24-bit colour bitmap of the same size and resolution, every byte in
// whole-number arithmetic:
// - a bitmap of 1, 4 or 8 bits that the library calls grey (FIC_MINISBLACK
//   or FIC_MINISWHITE) and that has no transparent entry: 8-bit min-is-black
//   grey, each pixel the level its palette entry shows (the entry's red);
//   an 8-bit one is kept as it is, min-is-white too;
// - any other bitmap of 1, 4 or 8 bits: 24-bit, each pixel its palette
//   entry's red, green and blue, composited over background with the
//   entry's alpha (the transparency table's, 255 past its end);
// - 16 bits of grey: 8-bit min-is-black grey, each level v becoming
//   round(v / 257) = (v + 128) / 257;
// - 48 bits of RGB: 24-bit, each channel as for grey;
// - 32 bits (B, G, R, A): 24-bit, each channel c composited over the
//   background's b with alpha a: round((c a + b (255 - a)) / 255); but where
//   every alpha is 0 (a 32-bit BMP's unused fourth byte, which the library
//   reads as alpha), the blue, green and red alone;
// - 64 bits of RGBA: 24-bit, each channel c composited at 16 bits over the
//   background's b taken to 16 bits (257 b): round((c a + 257 b (65535 - a))
//   / (65535 * 257));
// - 24 bits: kept as it is.
// Every division here is by an odd number, so no quotient ends in exactly
// one half: round(n / d) is (2n + d) / (2d) in integer division. No bitmap
// when the library cannot allocate the result or picture is of another kind.
OwnedBitmap ConvertKind(FIBITMAP* picture, RGBQUAD background);
