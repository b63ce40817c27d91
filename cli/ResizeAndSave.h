#pragma once

#include <FreeImage.h>

#include "DecoderRows.h"

// Everything a run does after loading: refuses what cannot be resized,
// resizes source by ratio (spelt ratioText on the command line) and writes
// the result to outputPath as a TIFF file. With rowsInDecoder, source's
// pixels are read from there instead, as each chunk of the result needs
// them. Prints one line on any failure. Returns the exit status: 0 when the
// file was written, 1 otherwise. The source stays the caller's.
int ResizeAndSave(FIBITMAP* source, double ratio, const char* ratioText, const char* outputPath,
                  DecoderRows* rowsInDecoder = nullptr);

// Whether a newWidth x newHeight result of a width x height source at bpp
// bits fits a TIFF file; prints the line that says why not, naming the ratio
// as ratioText, and returns false otherwise.
bool FitsTiffFile(unsigned width, unsigned height, unsigned bpp, unsigned newWidth,
                  unsigned newHeight, const char* ratioText);

// What ResizeAndSave does once the size is known and checked: resizes
// source, an 8-bit or 24-bit bitmap, to newWidth x newHeight and writes it
// to outputPath as a TIFF file. Prints one line on any failure; returns the
// exit status.
int SaveResizedTiff(FIBITMAP* source, unsigned newWidth, unsigned newHeight, const char* outputPath,
                    DecoderRows* rowsInDecoder = nullptr);
