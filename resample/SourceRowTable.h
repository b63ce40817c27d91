#pragma once

#include <cstdint>

// Source rows held apart from the source bitmap: row y at rows[y - firstRow],
// for the rows a fill reads (the others may be nullptr). Types only, as the
// kernels include it.
struct SourceRowTable {
  const std::uint8_t* const* rows;
  std::uint32_t firstRow;
};
