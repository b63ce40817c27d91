#pragma once

#include <memory>

#include <FreeImage.h>

// A bitmap made by the library that its holder releases.
struct BitmapUnloader {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using OwnedBitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;
