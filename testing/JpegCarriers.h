#pragma once

#include <cstdint>
#include <vector>

// Files that carry a JPEG stream the library decodes along with them, for
// crafted streams (ManyScanJpeg.h) to hide in. Each is empty if its parts
// cannot be made.
using Bytes = std::vector<std::uint8_t>;

// picture (a JPEG file) with thumbnail as its JFXX thumbnail: an APP0
// segment after its start; thumbnail must fit a segment (65,527 bytes).
Bytes JpegWithJfxxThumbnail(const Bytes& picture, const Bytes& thumbnail);

// picture with thumbnail in an Exif block (APP1), as cameras write it: the
// second directory of the block's TIFF gives its offset and length.
Bytes JpegWithExifThumbnail(const Bytes& picture, const Bytes& thumbnail);

// A JNG of width x height colour pixels whose picture is jpeg, in one JDAT
// chunk.
Bytes JngOf(const Bytes& jpeg, std::uint32_t width, std::uint32_t height);

// A PSD of a flat width x height RGB picture, stored, with thumbnail (a JPEG
// file) as its thumbnail resource (1036).
Bytes PsdWithThumbnail(std::uint32_t width, std::uint32_t height, const Bytes& thumbnail);

// A baseline TIFF of width x height YCbCr pixels in one strip, which holds
// jpeg whole (compression 7).
Bytes TiffWithJpegStrip(const Bytes& jpeg, std::uint32_t width, std::uint32_t height);
