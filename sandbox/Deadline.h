#pragma once

#include <chrono>

// The moment by which the tool stops waiting on a decoder.
using Deadline = std::chrono::steady_clock::time_point;
