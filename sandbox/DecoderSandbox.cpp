#include "DecoderSandbox.h"

#include <cerrno>
#include <initializer_list>

#include <fcntl.h>
#include <linux/sched.h>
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

// The policy has three kinds of call. Allowed: what decoding needs. Fatal:
// what only an exploited decoder would do (start a program or a process,
// reach into another process, open a network connection or a file for
// writing, make memory executable or shared, signal another process); the
// process is killed at once. Everything else fails with kRefused, so that a
// library that looks for a locale or asks the size of a stream goes on
// without it: the call does nothing either way.
constexpr int kRefused = EPERM;

// The flags with which the C library starts a thread (glibc's
// create_thread): a thread shares the process's memory, limits and this
// filter, so it can do nothing the process could not.
constexpr scmp_datum_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM |
                                      CLONE_SIGHAND | CLONE_THREAD | CLONE_SETTLS |
                                      CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// Open flags that create, change or write a file.
constexpr scmp_datum_t kWritingOpenFlags[] = {O_WRONLY, O_RDWR,   O_CREAT,
                                              O_TRUNC,  O_APPEND, __O_TMPFILE};

// SCMP_SYS gives a negative number for a call this architecture lacks (open
// and fork on arm64, say): such a call needs no rule.
bool Exists(int call) { return call >= 0; }

bool Add(scmp_filter_ctx filter, uint32_t action, int call,
         std::initializer_list<scmp_arg_cmp> conditions = {}) {
  return !Exists(call) ||
         seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(conditions.size()),
                                conditions.begin()) == 0;
}

// Spelled out rather than with libseccomp's SCMP_A0..SCMP_A5, which leave
// the comparison's second datum unset (a missing-initializer warning under
// Clang).
scmp_arg_cmp ArgumentEquals(unsigned argument, scmp_datum_t value) {
  return scmp_arg_cmp{argument, SCMP_CMP_EQ, value, 0};
}
scmp_arg_cmp ArgumentDiffers(unsigned argument, scmp_datum_t value) {
  return scmp_arg_cmp{argument, SCMP_CMP_NE, value, 0};
}
scmp_arg_cmp ArgumentHasBits(unsigned argument, scmp_datum_t bits) {
  return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, bits, bits};
}
scmp_arg_cmp ArgumentLacksBits(unsigned argument, scmp_datum_t bits) {
  return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, bits, 0};
}

bool AllowOn(scmp_filter_ctx filter, int call, int descriptor) {
  return Add(filter, SCMP_ACT_ALLOW, call,
             {ArgumentEquals(0, static_cast<scmp_datum_t>(descriptor))});
}

// Calls that only an exploited decoder makes, whatever their arguments.
bool AddFatalCalls(scmp_filter_ctx filter) {
  bool ok = true;
  for (int call : {
           // Another program, or a process of its own with CPU time of its own.
           SCMP_SYS(execve),
           SCMP_SYS(execveat),
           // Other processes: their memory, their descriptors, their signals.
           SCMP_SYS(ptrace),
           SCMP_SYS(process_vm_readv),
           SCMP_SYS(process_vm_writev),
           SCMP_SYS(kcmp),
           SCMP_SYS(pidfd_open),
           SCMP_SYS(pidfd_getfd),
           SCMP_SYS(pidfd_send_signal),
           SCMP_SYS(kill),
           SCMP_SYS(tkill),
           SCMP_SYS(rt_sigqueueinfo),
           SCMP_SYS(rt_tgsigqueueinfo),
           // The network, and sockets to other processes.
           SCMP_SYS(socket),
           SCMP_SYS(socketpair),
           SCMP_SYS(connect),
           SCMP_SYS(bind),
           SCMP_SYS(listen),
           SCMP_SYS(accept),
           SCMP_SYS(accept4),
           // Opening with flags behind a pointer, which the filter cannot read.
           SCMP_SYS(openat2),
           // Memory that the data limit would not count, or executable memory.
           SCMP_SYS(memfd_create),
           SCMP_SYS(shmget),
           SCMP_SYS(shmat),
           SCMP_SYS(pkey_mprotect),
           // Ways around this filter and the kernel's checks.
           SCMP_SYS(io_uring_setup),
           SCMP_SYS(bpf),
           SCMP_SYS(userfaultfd),
           SCMP_SYS(perf_event_open),
           SCMP_SYS(unshare),
           SCMP_SYS(setns),
           SCMP_SYS(mount),
           SCMP_SYS(chroot),
           SCMP_SYS(personality),
           SCMP_SYS(keyctl),
           SCMP_SYS(add_key),
           SCMP_SYS(request_key),
           SCMP_SYS(init_module),
           SCMP_SYS(finit_module),
           SCMP_SYS(kexec_load),
       }) {
    ok = ok && Add(filter, SCMP_ACT_KILL_PROCESS, call);
  }
  return ok;
}

// A read-only open is only refused (a library may look for a file of its
// own); one that could create or change a file is fatal.
bool AddOpenRules(scmp_filter_ctx filter) {
  bool ok = true;
  for (scmp_datum_t flag : kWritingOpenFlags) {
    ok = ok && Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(openat), {ArgumentHasBits(2, flag)});
  }
  return ok;
}

// Where the architectures differ. arm64 has only the kernel's generic calls,
// which the other rules cover; x86-64 also keeps older ones, each of which
// gets here the rule of the generic call that arm64's C library makes in its
// place. Older calls that need no rule of their own are refused, as their
// generic ones are: stat and lstat (newfstatat), poll (ppoll), access
// (faccessat), readlink (readlinkat). clone takes its flags first on both,
// the only argument a rule reads; arm64 swaps the last two (tls, child_tid).
#if defined(__aarch64__)
static_assert(SCMP_SYS(open) < 0 && SCMP_SYS(creat) < 0 && SCMP_SYS(fork) < 0 &&
                  SCMP_SYS(vfork) < 0,
              "arm64 has none of the older calls that x86-64 needs rules for");
#endif
bool AddOlderCallRules(scmp_filter_ctx filter) {
  // fork and vfork: clone without the thread flags (SIGCHLD; CLONE_VM |
  // CLONE_VFORK), fatal.
  bool ok = Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(fork)) &&
            Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(vfork));
  // open: openat, whose flags come second here instead of third; creat:
  // openat with O_CREAT | O_WRONLY | O_TRUNC, fatal.
  for (scmp_datum_t flag : kWritingOpenFlags) {
    ok = ok && Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(open), {ArgumentHasBits(1, flag)});
  }
  return ok && Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(creat));
}

// Private memory only, never executable. The kernel does not count shared
// memory against the data limit, so a decoder that could map it would
// escape that limit. (MAP_SHARED_VALIDATE includes the MAP_SHARED bit.)
bool AddMemoryRules(scmp_filter_ctx filter) {
  bool ok = Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap),
                {ArgumentLacksBits(2, PROT_EXEC), ArgumentLacksBits(3, MAP_SHARED)}) &&
            Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(mmap), {ArgumentHasBits(2, PROT_EXEC)}) &&
            Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(mmap), {ArgumentHasBits(3, MAP_SHARED)}) &&
            Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), {ArgumentLacksBits(2, PROT_EXEC)}) &&
            Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(mprotect), {ArgumentHasBits(2, PROT_EXEC)});
  // mremap may still grow the shared region the decoder was given.
  for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)}) {
    ok = ok && Add(filter, SCMP_ACT_ALLOW, call);
  }
  return ok;
}

// Threads, which libwebp starts for a lossy picture of 512 pixels or more.
// clone3's flags lie behind a pointer, which the filter cannot read: ENOSYS
// makes the C library fall back to clone, whose flags it can.
bool AddThreadRules(scmp_filter_ctx filter) {
  bool ok =
      Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), {ArgumentEquals(0, kThreadFlags)}) &&
      Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), {ArgumentDiffers(0, kThreadFlags)}) &&
      Add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // What a new thread registers with the kernel, and how threads wait.
  for (int call : {SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(futex),
                   SCMP_SYS(sched_yield), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep)}) {
    ok = ok && Add(filter, SCMP_ACT_ALLOW, call);
  }
  return ok;
}

// Lowering its own data and CPU limits once the format is known (without
// capabilities, a limit cannot be raised again); a limit of another
// process is fatal.
bool AddLimitRules(scmp_filter_ctx filter) {
  bool ok = true;
  for (int resource : {RLIMIT_DATA, RLIMIT_CPU}) {
    ok = ok && Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64),
                   {ArgumentEquals(0, 0), ArgumentEquals(1, static_cast<scmp_datum_t>(resource))});
  }
  return ok && Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(prlimit64), {ArgumentDiffers(0, 0)});
}

// abort() and raise() signal the process itself; any other process is fatal.
bool AddSignalRules(scmp_filter_ctx filter) {
  const auto self = static_cast<scmp_datum_t>(getpid());
  bool ok = Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {ArgumentEquals(0, self)}) &&
            Add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(tgkill), {ArgumentDiffers(0, self)});
  for (int call : {SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn),
                   SCMP_SYS(sigaltstack)}) {
    ok = ok && Add(filter, SCMP_ACT_ALLOW, call);
  }
  return ok;
}

// Standard output and error (/dev/null) and the channel; a read or write of
// any other descriptor is refused. recvfrom lets the decoder look, without
// waiting, whether the tool has said anything while it decodes.
bool AddChannelRules(scmp_filter_ctx filter, int channelDescriptor) {
  bool ok = AllowOn(filter, SCMP_SYS(read), channelDescriptor) &&
            AllowOn(filter, SCMP_SYS(recvfrom), channelDescriptor) &&
            AllowOn(filter, SCMP_SYS(sendto), channelDescriptor);
  for (int descriptor : {STDOUT_FILENO, STDERR_FILENO, channelDescriptor}) {
    ok = ok && AllowOn(filter, SCMP_SYS(write), descriptor) &&
         AllowOn(filter, SCMP_SYS(writev), descriptor);
  }
  return ok;
}

bool AddRules(scmp_filter_ctx filter, int channelDescriptor) {
  bool ok = AddFatalCalls(filter) && AddOpenRules(filter) && AddOlderCallRules(filter) &&
            AddMemoryRules(filter) && AddThreadRules(filter) && AddLimitRules(filter) &&
            AddSignalRules(filter) && AddChannelRules(filter, channelDescriptor);
  for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(getpid),
                   SCMP_SYS(gettid), SCMP_SYS(sysinfo), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    ok = ok && Add(filter, SCMP_ACT_ALLOW, call);
  }
  return ok;
}

}  // namespace

bool EnterDecoderSandbox(int channelDescriptor) {
  // valgrind runs the program on a simulated CPU that knows no seccomp;
  // memcheck runs decode without the filter (the other limits still hold).
  if (RUNNING_ON_VALGRIND) {
    return true;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(kRefused));
  if (!filter) {
    return false;
  }
  const bool entered = AddRules(filter, channelDescriptor) && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return entered;
}
