#pragma once

#include <cstdio>
#include <functional>

// Where the temporary file lives until it is renamed over the output.
enum class Temporary {
  Unnamed,  // O_TMPFILE where the file system allows, else Named
  Named,    // a file path.XXXXXX from the start
};

// Writes a file's contents into stream, which stays open; returns 0, the
// errno of the first failed write, kContentsFailed when the writer failed
// otherwise (it has then printed its own report), or kContentsRefused when
// it has printed the run's one line itself.
using WriteContents = std::function<int(std::FILE* stream)>;
constexpr int kContentsFailed = -1;
constexpr int kContentsRefused = -2;

// Has write fill a new temporary file beside path and, once every write, the
// flush, fsync and close have succeeded, renames it over path. A symbolic link at path is replaced,
// not written through. On failure prints one line (none after kContentsRefused), removes the
// temporary and leaves whatever was at path untouched. An unnamed temporary vanishes by itself if
// the process is killed; while the temporary has a name, SIGINT, SIGTERM and SIGHUP remove it
// before they end the process. beforeLine, when given, runs before that line: none when it returns
// false (the run has said why it ends already).
bool SaveAtomically(const char* path, const WriteContents& write,
                    Temporary temporary = Temporary::Unnamed,
                    const std::function<bool()>& beforeLine = {});
