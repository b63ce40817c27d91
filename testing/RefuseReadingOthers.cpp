#include "RefuseReadingOthers.h"

#include <cerrno>

#include <seccomp.h>

bool RefuseReadingOtherProcesses() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  const bool refused =
      filter &&
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(process_vm_readv), 0) == 0 &&
      seccomp_load(filter) == 0;
  seccomp_release(filter);
  return refused;
}
