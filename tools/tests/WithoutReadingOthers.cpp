// without-reading-others COMMAND [ARGUMENT]...: runs COMMAND where
// process_vm_readv fails with EPERM, as under the seccomp profiles of some
// container runtimes, so that a decoder's rows must come over its channel.

#include <cerrno>
#include <cstdio>

#include <seccomp.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: without-reading-others COMMAND [ARGUMENT]...\n");
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  const bool refused =
      filter &&
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(process_vm_readv), 0) == 0 &&
      seccomp_load(filter) == 0;
  seccomp_release(filter);
  if (!refused) {
    std::fprintf(stderr, "without-reading-others: the filter could not be loaded\n");
    return 2;
  }
  execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 2;
}
