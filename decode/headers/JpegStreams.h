#pragma once

#include <cstdint>

#include <FreeImage.h>

// Whether a file of format fif holds a JPEG stream inside it that the library
// would decode and that has more than kMostJpegScans scans (JpegMarkers.h):
// the thumbnails of a JPEG (its JFXX and Exif ones, and theirs), the picture
// and alpha streams of a JNG (alone or inside an MNG) and the thumbnail of a
// PSD. A JPEG file's own scans are CountJpegScans'; a JPEG inside a TIFF is
// libtiff's to bound, which refuses more than 100 scans itself. Thumbnails
// nested deeper than any real file nests them count as too many.
bool EmbedsJpegOfTooManyScans(FREE_IMAGE_FORMAT fif, const std::uint8_t* data, std::uint64_t size);
