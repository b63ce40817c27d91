#pragma once

#include <cstdint>

// How the image library lays a bitmap out: rows of whole 32-bit words, one
// pitch apart. The functions compute in 64 bits and cannot overflow.

// The pitch of a row of bits bits (below 2^63): the one place it is
// computed.
std::uint64_t PitchOfRowBits(std::uint64_t bits);

// The bytes of one row of width pixels at bpp bits; 0 when the row needs
// 2^32 bits or more, which the library's 32-bit row arithmetic cannot hold.
std::uint64_t RowBytes(std::uint64_t width, std::uint64_t bpp);

// The bytes of a bitmap of width x height pixels at bpp bits (a 32-bit width
// and height, bpp at most 256), whether or not the library could hold it;
// UINT64_MAX where that does not fit 64 bits.
std::uint64_t DeclaredBitmapBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bpp);
