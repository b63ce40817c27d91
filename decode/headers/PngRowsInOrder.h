#pragma once

#include <cstdint>

// Whether the PNG file data is one the library decodes a row at a time,
// top row first, straight into an 8-bit grey or 24-bit bitmap: 8 bits a
// sample, grey or RGB, not interlaced, and no transparency chunk (which may
// give it alpha). Reads the chunks up to the first IDAT alone.
bool PngRowsInOrder(const std::uint8_t* data, std::uint64_t size);
