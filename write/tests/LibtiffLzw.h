#pragma once

#include <cstdint>
#include <vector>

// The oracle of the LZW encoder: libtiff's own encoding of the same rows,
// strip by strip, through TIFFWriteEncodedStrip into a TIFF in memory with
// LZW compression and horizontal differencing, as the TIFF writer of the
// image library sets them.
//
// rows: height rows of width * samples bytes each, top row first, colour
// samples in R, G, B order (as the file stores them). Returns each strip's
// bytes; empty if libtiff failed.
std::vector<std::vector<std::uint8_t>> LibtiffLzwStrips(const std::uint8_t* rows,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint16_t samples,
                                                        std::uint32_t rowsPerStrip);

// The same encoding with the encoded bytes thrown away as libtiff writes
// them: libtiff's own time for the rows, for a benchmark. Returns how many
// bytes it wrote, 0 if it failed.
std::uint64_t LibtiffLzwEncodedBytes(const std::uint8_t* rows, std::uint32_t width,
                                     std::uint32_t height, std::uint16_t samples,
                                     std::uint32_t rowsPerStrip);

// The rows per strip libtiff chooses by default for rows of this many bytes,
// as the image library's TIFF writer asks it to.
std::uint32_t LibtiffDefaultRowsPerStrip(std::uint32_t width, std::uint16_t samples);
