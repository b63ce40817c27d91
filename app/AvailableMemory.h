#pragma once

#include <cstdint>

// The memory the system can still give this process without swapping out
// others: MemAvailable plus free swap, from /proc/meminfo. The largest value
// when that cannot be read.
std::uint64_t AvailableMemoryBytes();
