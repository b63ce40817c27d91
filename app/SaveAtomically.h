#pragma once

#include <FreeImage.h>

// Writes image in format fif (flags 0) to a new temporary file beside path
// and, once every write, the flush, fsync and close have succeeded, renames
// it over path. A symbolic link at path is replaced, not written through.
// On failure prints one line, removes the temporary and leaves whatever was
// at path untouched. Where the file system allows, the temporary has no name
// until it is complete, so a killed run leaves nothing behind either.
bool SaveAtomically(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path);
