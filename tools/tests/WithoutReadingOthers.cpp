// without-reading-others COMMAND [ARGUMENT]...: runs COMMAND where
// process_vm_readv fails with EPERM, as under the seccomp profiles of some
// container runtimes, so that a decoder's rows must come over its channel.

#include <cstdio>

#include <unistd.h>

#include "RefuseReadingOthers.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: without-reading-others COMMAND [ARGUMENT]...\n");
    return 2;
  }
  if (!RefuseReadingOtherProcesses()) {
    std::fprintf(stderr, "without-reading-others: the filter could not be loaded\n");
    return 2;
  }
  execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 2;
}
