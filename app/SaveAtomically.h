#pragma once

#include <FreeImage.h>

// Where the temporary file lives until it is renamed over the output.
enum class Temporary {
  Unnamed,  // O_TMPFILE where the file system allows, else Named
  Named,    // a file path.XXXXXX from the start
};

// Writes image in format fif (flags 0) to a new temporary file beside path
// and, once every write, the flush, fsync and close have succeeded, renames
// it over path. A symbolic link at path is replaced, not written through.
// On failure prints one line, removes the temporary and leaves whatever was
// at path untouched. An unnamed temporary vanishes by itself if the process
// is killed; while the temporary has a name, SIGINT, SIGTERM and SIGHUP
// remove it before they end the process.
bool SaveAtomically(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path,
                    Temporary temporary = Temporary::Unnamed);
