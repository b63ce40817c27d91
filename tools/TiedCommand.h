#pragma once

#include <sys/types.h>

// Runs command (a null-terminated argument list, looked up on PATH) in place
// of this process, so that it is killed when parent, the process that
// started this one, ends for any reason, SIGKILL too. Returns only when it
// cannot: 1 when parent has already ended, 127 when the command cannot be
// run (after a line on standard error).
int RunTiedToParent(pid_t parent, char** command);
