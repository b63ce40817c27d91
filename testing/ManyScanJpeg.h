#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A crafted progressive JPEG that costs its decoder far more CPU time than
// its size or its declared picture suggest: the image library's flat
// side x side colour picture, progressive, whose last scan (a few dozen bytes
// that refine every block of the picture) is repeated `repeats` more times
// before the end. Each copy makes the decoder pass over every block once
// more; the decoder warns about the repeated refinement but goes on. Empty if
// the library cannot write the picture.
std::vector<std::uint8_t> MakeManyScanJpeg(unsigned side, unsigned repeats);
