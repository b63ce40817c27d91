#include "DecoderSandbox.h"

#include <initializer_list>

#include <seccomp.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool Allow(scmp_filter_ctx filter, int call) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
}

// Argument number argument equals value. Spelled out rather than with
// libseccomp's SCMP_A0..SCMP_A5, which leave the comparison's second datum
// unset (a missing-initializer warning under Clang).
scmp_arg_cmp ArgumentEquals(unsigned argument, scmp_datum_t value) {
  return scmp_arg_cmp{argument, SCMP_CMP_EQ, value, 0};
}

bool AllowOn(scmp_filter_ctx filter, int call, int descriptor) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                          ArgumentEquals(0, static_cast<scmp_datum_t>(descriptor))) == 0;
}

// mprotect whose protection (third argument) lacks PROT_EXEC.
bool AllowWithoutExec(scmp_filter_ctx filter, int call) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
}

// mmap of private memory only, never executable. The kernel does not count
// shared memory against the data limit, so a decoder that could map it would
// escape that limit. (MAP_SHARED_VALIDATE includes the MAP_SHARED bit.)
bool AllowPrivateMappings(scmp_filter_ctx filter) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 2,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                          SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED, 0)) == 0;
}

bool AddRules(scmp_filter_ctx filter, int channelDescriptor) {
  const pid_t self = getpid();
  bool ok = AllowOn(filter, SCMP_SYS(read), channelDescriptor) &&
            AllowOn(filter, SCMP_SYS(sendto), channelDescriptor);
  for (int descriptor : {STDOUT_FILENO, STDERR_FILENO, channelDescriptor}) {
    ok = ok && AllowOn(filter, SCMP_SYS(write), descriptor) &&
         AllowOn(filter, SCMP_SYS(writev), descriptor);
  }
  ok = ok && AllowPrivateMappings(filter) && AllowWithoutExec(filter, SCMP_SYS(mprotect));
  for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
                   SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),
                   SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(sysinfo), SCMP_SYS(rt_sigprocmask),
                   SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(exit),
                   SCMP_SYS(exit_group)}) {
    ok = ok && Allow(filter, call);
  }
  // Lowering its own data and CPU limits once the format is known (without
  // capabilities, a limit cannot be raised again).
  for (int resource : {RLIMIT_DATA, RLIMIT_CPU}) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2,
                                ArgumentEquals(0, 0),
                                ArgumentEquals(1, static_cast<scmp_datum_t>(resource))) == 0;
  }
  // abort() and raise() signal the process itself; nothing else may be signalled.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                              ArgumentEquals(0, static_cast<scmp_datum_t>(self))) == 0;
  return ok;
}

}  // namespace

bool EnterDecoderSandbox(int channelDescriptor) {
  // valgrind runs the program on a simulated CPU that knows no seccomp;
  // memcheck runs decode without the filter (the other limits still hold).
  if (RUNNING_ON_VALGRIND) {
    return true;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!filter) {
    return false;
  }
  const bool entered =
      AddRules(filter, channelDescriptor) && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return entered;
}
