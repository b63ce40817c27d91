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
