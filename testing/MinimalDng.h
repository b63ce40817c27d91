#pragma once

#include <cstdint>
#include <vector>

// A camera raw file the image library decodes through libraw: an
// uncompressed DNG of side x side 16-bit samples behind an RGGB colour
// filter, with the fewest tags libraw needs, its samples from seed. libraw
// demosaics it on an OpenMP team.
std::vector<std::uint8_t> MakeMinimalDng(std::uint32_t side, unsigned seed);
