#pragma once

#include <cstdint>
#include <vector>

// A JNG file (or an MNG file, which may hold JNG images) is a signature and
// chunks: length, type, data and a checksum. Its picture is one JPEG stream
// cut into JDAT chunks, and its alpha channel may be another, in JDAA chunks.

// The data of every chunk of the type (4 letters) joined, in file order,
// from the signature up to the first IEND chunk; what is cut short is left
// out.
std::vector<std::uint8_t> JoinJngChunks(const std::uint8_t* data, std::uint64_t size,
                                        const char* type);
