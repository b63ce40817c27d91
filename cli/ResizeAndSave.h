#pragma once

#include "SourceGeometry.h"
#include "SourceRows.h"

// Everything a run does after loading: refuses what cannot be resized,
// resizes the source of that geometry by ratio (spelt ratioText on the
// command line), reading its rows from rows as each chunk of the result
// needs them, and writes the result to outputPath as a TIFF file. Prints one
// line on any failure (rows.ReportLoss() where rows were lost). Returns the
// exit status: 0 when the file was written, 1 otherwise.
int ResizeAndSave(const SourceGeometry& source, SourceRows& rows, double ratio,
                  const char* ratioText, const char* outputPath);
