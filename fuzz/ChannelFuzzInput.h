#pragma once

#include <cstdint>

// The layout of an input of the decoder channel's fuzz target
// (FuzzChannel.cpp), which the seed corpus (MakeCorpus.cpp) writes too:
//   2 bytes   the memory left to the tool, in units of kMemoryUnit, less one
//             (little-endian)
//   2 bytes   the length of the input file's bytes (little-endian)
//   ...       the input file's bytes, as long as that says
//   ...       the rest: what the stand-in decoder sends, byte for byte, as
//             frames of the channel (a kind byte, a 32-bit length in host
//             order, the payload)
// An offer's rowsAddress below kStandInRowsBytes is taken as an offset into
// the stand-in decoder's rows, which follow each other in a pattern; any
// other address is sent as it is.

// Up to 1 MiB of memory left keeps every image small, so that inputs run fast.
constexpr std::uint64_t kMemoryUnit = 16;

constexpr std::uint64_t kStandInRowsBytes = std::uint64_t{1} << 20;

// The byte at offset i of the stand-in decoder's rows.
inline std::uint8_t StandInRowByte(std::uint64_t i) {
  return static_cast<std::uint8_t>(i * 131 + (i >> 9));
}
