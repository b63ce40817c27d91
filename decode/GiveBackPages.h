#pragma once

#include <cstdint>

// In the decoder: gives the system back the pages that lie wholly within
// bytes at start, rows the tool has taken or been sent. They read as zeros
// afterwards.
void GiveBackPages(const std::uint8_t* start, std::uint64_t bytes);
