#include "TiedCommand.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int RunTiedToParent(pid_t parent, char** command) {
  // The signal is asked for before the parent is looked at, so that a
  // parent that ends in between is seen by one or the other; it stays set
  // across execvp, and the kernel sends it whatever way the parent ends.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::fprintf(stderr, "tavimo-many-helper: cannot tie the run to its parent: %s\n",
                 std::strerror(errno));
    return 127;
  }
  if (getppid() != parent) {
    return 1;
  }
  execvp(command[0], command);
  std::fprintf(stderr, "tavimo-many-helper: cannot run %s: %s\n", command[0], std::strerror(errno));
  return 127;
}
