#pragma once

#include <optional>
#include <string>

#include <FreeImage.h>

#include "LibraryFormats.h"
#include "SizeRatio.h"

// The size a transform asks for: a ratio as tavimo takes it, or a side or
// box that the ratio is found for (SizeRatio.h).
struct WantedSize {
  enum class Kind { kRatio, kWidth, kHeight, kFit };
  Kind kind = Kind::kRatio;
  std::string ratioText;  // kRatio: the ratio as written
  unsigned side = 0;      // kWidth, kHeight
  Box box{};              // kFit
};

// "ratio=R", "width=N", "height=N" or "fit=WxH"; nullopt for anything else.
// R is read when the picture is (ReadRatio), as tavimo reads its ratio.
std::optional<WantedSize> ReadWantedSize(const std::string& text);

// Besides the resize, what a transform does to the picture and how it
// writes it.
struct TransformOptions {
  OutputFormat format = OutputFormat::kTiff;
  int quality = kDefaultQuality;
  bool smooth = false;                   // block averaging before a shrink below 0.5
  bool convert = false;                  // other kinds made 8-bit grey or 24-bit colour
  RGBQUAD background{255, 255, 255, 0};  // what alpha is composited over
  bool autoRotate = false;               // the picture turned upright first
};

// Resizes the picture at input to the wanted size as options say and writes
// it to output, replacing it only once complete. With no options, output is
// byte for byte the filtered.tif that tavimo writes. Prints tavimo's one
// line on any failure, naming output where tavimo names filtered.tif.
// Returns 0 when written, 1 otherwise.
int RunTransform(const TransformOptions& options, const WantedSize& size, const char* input,
                 const char* output);
