#pragma once

#include <functional>

// Reads the ratio the way atof does: leading blanks skipped, the longest
// prefix that forms a number taken ("2.5x" is 2.5). Prints a line and
// returns false unless it is a finite number greater than 0.
bool ReadRatio(const char* text, double* ratio);

// newWidth = trunc(width * ratio), newHeight = trunc(height * ratio), in
// double arithmetic. Prints a line, which shows the ratio as ratioText, the
// user's own spelling, and returns false unless both lie in 1 .. INT_MAX
// (checked before any conversion to an integer) and a row of newWidth pixels
// at bpp bits needs fewer than 2^32 bits, which the library's 32-bit row
// arithmetic requires.
// beforeLine, when given, runs before any line is printed: no line at all
// when it returns false (the run has said why it ends already).
using BeforeLine = std::function<bool()>;
bool ComputeDestinationSize(unsigned width, unsigned height, unsigned bpp, double ratio,
                            const char* ratioText, unsigned* newWidth, unsigned* newHeight,
                            const BeforeLine& beforeLine = {});
