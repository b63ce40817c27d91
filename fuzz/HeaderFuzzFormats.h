#pragma once

#include <cstddef>

#include <FreeImage.h>

// The formats of the header readers' fuzz target (FuzzHeaders.cpp), picked
// by an input's first byte, which the seed corpus (MakeCorpus.cpp) writes
// too: those the tool reads a header of, and those that carry JPEG streams.
// The library takes every PNM file for PBM, so one PNM stands for all.
constexpr FREE_IMAGE_FORMAT kHeaderFuzzFormats[] = {
    FIF_PNG,  FIF_JPEG, FIF_JNG, FIF_GIF, FIF_BMP, FIF_TARGA, FIF_PBM,
    FIF_TIFF, FIF_WEBP, FIF_J2K, FIF_JP2, FIF_MNG, FIF_PSD};
constexpr std::size_t kHeaderFuzzFormatCount =
    sizeof kHeaderFuzzFormats / sizeof *kHeaderFuzzFormats;
