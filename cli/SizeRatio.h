#pragma once

#include <optional>
#include <string>

// The smallest ratio r for which the tool makes a side of `side` pixels
// exactly `target` pixels long, trunc(side * r) in double arithmetic as
// ComputeDestinationSize computes it. side and target are from 1 up.
double RatioForSide(unsigned side, unsigned target);

// The ratio that makes a width x height image fit a boxWidth x boxHeight box
// with one side exactly as long as the box's and the other no longer: the
// smaller of the two sides' ratios. A smaller ratio never lengthens a side.
double RatioToFit(unsigned width, unsigned height, unsigned boxWidth, unsigned boxHeight);

// A box "WxH" (each side a whole number from 1 to 2147483647); nullopt for
// anything else.
struct Box {
  unsigned width;
  unsigned height;
};
std::optional<Box> ReadBox(const char* text);

// A side from 1 to 2147483647 in plain digits; nullopt for anything else.
std::optional<unsigned> ReadSide(const char* text);

// A ratio written with enough digits to be read back as the same double.
std::string RatioText(double ratio);
