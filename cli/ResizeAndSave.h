#pragma once

#include "DestinationSize.h"
#include "SourceGeometry.h"
#include "SourceRows.h"

// Everything a run does after loading: refuses what cannot be resized,
// resizes the source of that geometry by ratio (spelt ratioText on the
// command line), reading its rows from rows as each chunk of the result
// needs them, and writes the result to outputPath as a TIFF file. Prints one
// line on any failure (rows.ReportLoss() where rows were lost), each after
// the rows' producer has said its last word (SourceRows::EndReading). Returns the
// exit status: 0 when the file was written, 1 otherwise.
int ResizeAndSave(const SourceGeometry& source, SourceRows& rows, double ratio,
                  const char* ratioText, const char* outputPath);

// Whether a newWidth x newHeight result of a width x height source at bpp
// bits fits a TIFF file; prints the line that says why not, naming the ratio
// as ratioText (after beforeLine, as ComputeDestinationSize), and returns
// false otherwise.
bool FitsTiffFile(unsigned width, unsigned height, unsigned bpp, unsigned newWidth,
                  unsigned newHeight, const char* ratioText, const BeforeLine& beforeLine = {});

// What ResizeAndSave does once the size is known and checked: resizes the
// source of that geometry (8-bit or 24-bit), its rows read from rows, to
// newWidth x newHeight and writes it to outputPath as a TIFF file. Prints one
// line on any failure; returns the exit status.
int SaveResizedTiff(const SourceGeometry& source, SourceRows& rows, unsigned newWidth,
                    unsigned newHeight, const char* outputPath);
