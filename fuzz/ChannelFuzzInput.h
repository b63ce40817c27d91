#pragma once

#include <cstdint>

// The layout of an input of the decoder channel's fuzz target
// (FuzzChannel.cpp), which the seed corpus (MakeCorpus.cpp) writes too:
//   2 bytes   the memory left to the tool (little-endian): its low 12 bits
//             plus one in units of kMemoryUnit, shifted left by its top 4
//             bits, at most kStandInRowsBytes
//   2 bytes   the length of the input file's bytes (little-endian)
//   ...       the input file's bytes, as long as that says
//   ...       the rest: what the stand-in decoder sends, byte for byte, as
//             frames of the channel (a kind byte, a 32-bit length in host
//             order, the payload)
// An offer's rowsAddress below kStandInRowsBytes is taken as an offset into
// the stand-in decoder's rows, which follow each other in a pattern; any
// other address is sent as it is.

// The stand-in decoder's rows: enough for images of some megabytes, few
// enough to keep inputs fast.
constexpr std::uint64_t kStandInRowsBytes = std::uint64_t{6} << 20;

// From 16 bytes to 64 KiB of memory left, shifted up to the stand-in's rows:
// most images stay small, so that most inputs run fast.
constexpr std::uint64_t kMemoryUnit = 16;

inline std::uint64_t MemoryLeft(std::uint16_t field) {
  const std::uint64_t left = ((field & 0xfffu) + 1) * kMemoryUnit << (field >> 12);
  return left < kStandInRowsBytes ? left : kStandInRowsBytes;
}

// The byte at offset i of the stand-in decoder's rows.
inline std::uint8_t StandInRowByte(std::uint64_t i) {
  return static_cast<std::uint8_t>(i * 131 + (i >> 9));
}
