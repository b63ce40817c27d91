#pragma once

// Reads the ratio the way atof does: leading blanks skipped, the longest
// prefix that forms a number taken ("2.5x" is 2.5). Prints a line and
// returns false unless it is a finite number greater than 0.
bool ReadRatio(const char* text, double* ratio);

// newWidth = trunc(width * ratio), newHeight = trunc(height * ratio), in
// double arithmetic. Prints a line and returns false unless both lie in
// 1 .. INT_MAX, which is checked before any conversion to an integer.
bool ComputeDestinationSize(unsigned width, unsigned height, double ratio,
                            unsigned* newWidth, unsigned* newHeight);
