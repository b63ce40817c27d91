#include "DecoderProcess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DecoderSandbox.h"

namespace {

// The stack of each thread a decoder starts (libwebp starts one), whatever
// the stack limit of the user's shell, and room in its data limit for that
// many stacks: each one counts against the limit.
constexpr std::size_t kDecoderThreadStack = std::size_t{8} << 20;
constexpr std::uint64_t kDecoderThreadStacks = 4;

// Room for the decoders' own tables and buffers beside the bitmap, and for
// the stacks of their threads.
constexpr std::uint64_t kDecoderReserve =
    (std::uint64_t{64} << 20) + kDecoderThreadStacks * kDecoderThreadStack;

// What the tool may hold when /proc cannot tell: its libraries' data, its
// heap and the input's copy are far below this.
constexpr std::uint64_t kDataOnEntryWithoutProc = std::uint64_t{256} << 20;

// How long the tool waits for a new decoder to hand over its thread starts:
// a few system calls after the fork, on however busy a machine.
constexpr auto kHandOverTime = std::chrono::seconds(30);

// SIGXCPU comes at the soft CPU limit; SIGKILL, this much later, ends a
// decoder that catches it.
constexpr rlim_t kKillAfterSeconds = 5;

// The decoder's end of the channel.
constexpr int kChannel = 3;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// AddressSanitizer reserves terabytes of shadow memory, which a data limit
// would refuse; its builds run without one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanLimitData = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCanLimitData = false;
#else
constexpr bool kCanLimitData = true;
#endif
#else
constexpr bool kCanLimitData = true;
#endif

std::atomic<bool> statusHidden{false};

// Reads the number of the line of /proc/self/status that format matches;
// false when /proc cannot tell.
bool ReadStatusNumber(const char* format, unsigned long long* number) {
  std::FILE* status = statusHidden ? nullptr : std::fopen("/proc/self/status", "re");
  if (!status) {
    return false;
  }
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status)) {
    found = std::sscanf(line, format, number) == 1;
  }
  std::fclose(status);
  return found;
}

std::uint64_t DataBytesNow() {
  unsigned long long kilobytes = 0;
  return ReadStatusNumber("VmData: %llu kB", &kilobytes) ? kilobytes * 1024
                                                         : kDataOnEntryWithoutProc;
}

// Whether this process has no thread but the caller's. Where /proc cannot
// tell, the answer is yes: the tool starts its decoder before any thread of
// its own, and joins every thread it starts.
bool HasOneThread() {
  // A thread just joined is still counted until the kernel has released it,
  // which takes a moment: it is looked at again for a few milliseconds.
  for (int look = 0; look < 50; ++look) {
    unsigned long long threads = 1;
    if (!ReadStatusNumber("Threads: %llu", &threads) || threads == 1) {
      return true;
    }
    usleep(100);
  }
  return false;
}

// The bounds of the environment's strings as the kernel placed them (the
// 50th and 51st fields of /proc/self/stat); false when /proc cannot tell.
bool ReadEnvironmentBlock(char** start, char** end) {
  std::FILE* stat = statusHidden ? nullptr : std::fopen("/proc/self/stat", "re");
  if (!stat) {
    return false;
  }
  // Far more than its 52 fields can take; a line cut short is not read.
  char line[4096];
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const bool whole = read && std::strchr(line, '\n') != nullptr;
  // The fields after the command's name, which may hold blanks and ')'.
  const char* fields = whole ? std::strrchr(line, ')') : nullptr;
  if (!fields) {
    return false;
  }
  std::istringstream numbers(fields + 1);
  std::string field;
  for (int number = 3; number < 50 && numbers >> field; ++number) {
  }
  unsigned long long first = 0;
  unsigned long long last = 0;
  if (!(numbers >> first >> last) || first == 0 || last < first) {
    return false;
  }
  *start = reinterpret_cast<char*>(first);
  *end = reinterpret_cast<char*>(last);
  return true;
}

// Overwrites every byte of the environment, which clearenv would only stop
// pointing to: the variables now set, wherever they are, and the block
// the kernel wrote them to (which also keeps those since removed, and is what
// /proc/<pid>/environ shows).
void WipeEnvironment() {
  for (char** variable = environ; variable && *variable; ++variable) {
    explicit_bzero(*variable, std::strlen(*variable));
  }
  // Only where a variable is in it: a program that lays out the stack
  // itself (valgrind) leaves the kernel's block to memory of its own.
  char* start = nullptr;
  char* end = nullptr;
  if (!environ || !ReadEnvironmentBlock(&start, &end)) {
    return;
  }
  const std::less<const char*> before;
  for (char** variable = environ; *variable; ++variable) {
    if (!before(*variable, start) && before(*variable, end)) {
      explicit_bzero(start, static_cast<std::size_t>(end - start));
      return;
    }
  }
}

rlim_t AsLimit(std::uint64_t value) {
  return value >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(value);
}

// Limits the data memory (private writable mappings, what RLIMIT_DATA
// counts) to bytes, and room for tables, above what the decoder held on
// entry.
bool SetDataLimit(std::uint64_t bytes, std::uint64_t dataOnEntry) {
  if (!kCanLimitData) {
    return true;
  }
  const std::uint64_t allowed =
      bytes > kNoLimit - kDecoderReserve ? kNoLimit : bytes + kDecoderReserve;
  const rlim_t limit = AsLimit(allowed > kNoLimit - dataOnEntry ? kNoLimit : dataOnEntry + allowed);
  rlimit current{};
  if (getrlimit(RLIMIT_DATA, &current) != 0) {
    return false;
  }
  const rlimit lowered{std::min(limit, current.rlim_max), std::min(limit, current.rlim_max)};
  return setrlimit(RLIMIT_DATA, &lowered) == 0;
}

// soft seconds, then SIGKILL a little after mostSeconds; never above the
// hard limit.
bool SetCpuLimit(rlim_t seconds, rlim_t mostSeconds) {
  rlimit current{};
  if (getrlimit(RLIMIT_CPU, &current) != 0) {
    return false;
  }
  const rlim_t hard =
      std::min(current.rlim_max, std::max(seconds, mostSeconds) + kKillAfterSeconds);
  const rlimit lowered{std::min(seconds, hard), hard};
  return setrlimit(RLIMIT_CPU, &lowered) == 0;
}

// Without capabilities the decoder cannot raise the limits set here.
bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

bool RedirectToNull(int descriptor) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    return false;
  }
  const bool moved = dup2(null, descriptor) == descriptor;
  close(null);
  return moved;
}

// Moves descriptor to target, which must be free or descriptor itself.
bool MoveDescriptor(int descriptor, int target) {
  return descriptor == target || (dup2(descriptor, target) == target && close(descriptor) == 0);
}

// Closes every descriptor from first on.
bool CloseFrom(int first) {
  if (syscall(SYS_close_range, first, ~0u, 0) == 0) {
    return true;
  }
  rlimit open{};
  if (errno != ENOSYS || getrlimit(RLIMIT_NOFILE, &open) != 0) {
    return false;
  }
  for (rlim_t descriptor = first; descriptor < open.rlim_cur && descriptor < (1u << 20);
       ++descriptor) {
    close(static_cast<int>(descriptor));
  }
  return true;
}

// Everything before the filter; false leaves the decoder unconfined, so it
// must not go on.
bool Confine(const DecoderLimits& limits, pid_t parent, int channel, std::uint64_t dataOnEntry,
             const std::function<void()>& prepare) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    return false;
  }
  const rlimit noCore{0, 0};
  const rlimit cpu{std::min<rlim_t>(limits.firstCpuSeconds, limits.cpuSeconds),
                   static_cast<rlim_t>(limits.cpuSeconds) + kKillAfterSeconds};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0 || !SetDataLimit(limits.dataBytes, dataOnEntry) ||
      setrlimit(RLIMIT_CPU, &cpu) != 0 || !DropCapabilities()) {
    return false;
  }
  // Variables such as OPJ_NUM_THREADS change what the decoders do (start
  // a thread for every CPU), and others hold the caller's secrets.
  WipeEnvironment();
  pthread_attr_t threads;
  if (clearenv() != 0 || pthread_attr_init(&threads) != 0) {
    return false;
  }
  const bool stackSet = pthread_attr_setstacksize(&threads, kDecoderThreadStack) == 0 &&
                        pthread_setattr_default_np(&threads) == 0;
  pthread_attr_destroy(&threads);
  if (!stackSet) {
    return false;
  }
  // A crash, or CPU time used up, ends the decoder with its own signal,
  // which the tool names, whatever handler, mask or ignored signal a
  // sanitizer or the caller left it.
  sigset_t fatals;
  sigemptyset(&fatals);
  for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGXCPU}) {
    std::signal(fatal, SIG_DFL);
    sigaddset(&fatals, fatal);
  }
  sigprocmask(SIG_UNBLOCK, &fatals, nullptr);
  // The channel at 3 (it is above 2), /dev/null for the standard three and
  // nothing else.
  if (!MoveDescriptor(channel, kChannel) || !CloseFrom(kChannel + 1) ||
      !RedirectToNull(STDIN_FILENO) || !RedirectToNull(STDOUT_FILENO) ||
      !RedirectToNull(STDERR_FILENO) || !HandThreadStartsToTool(kChannel)) {
    return false;
  }
  if (prepare) {
    prepare();
  }
  return EnterDecoderSandbox(kChannel);
}

DecoderEnd EndFromStatus(int status, const DecoderThreads& threads) {
  DecoderEnd end;
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  } else {
    end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : kNoSandbox;
  }
  end.tooManyThreads = threads.exceeded;
  return end;
}

}  // namespace

DecoderProcess StartDecoderProcess(const DecoderLimits& limits,
                                   const std::function<void(const DecoderSide&)>& work,
                                   const std::function<void()>& prepare) {
  // What the fork relies on. The child is a copy of this thread alone, so a
  // lock another thread held (the allocator's, stdio's, a library's) would
  // stay locked in a child that opens a file (DataBytesNow) and allocates
  // (work is a std::function): hence no fork unless this thread is the only
  // one. And PR_SET_PDEATHSIG fires when this thread ends, not the process,
  // so the thread that starts a decoder must outlive it, as the only thread
  // does.
  if (!HasOneThread()) {
    return {};
  }
  DecoderChannel tool;
  DecoderChannel child;
  if (!OpenChannelPair(&tool, &child)) {
    return {};
  }
  // What is buffered now would otherwise be printed twice.
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    CloseChannel(&tool);
    const std::uint64_t dataOnEntry = DataBytesNow();
    if (!Confine(limits, parent, child.incoming, dataOnEntry, prepare)) {
      _exit(kNoSandbox);
    }
    work(DecoderSide{{kChannel, kChannel}, true, dataOnEntry});
    _exit(0);
  }
  CloseChannel(&child);
  DecoderProcess decoder;
  decoder.channel = tool;
  if (pid < 0) {
    CloseChannel(&decoder.channel);
    return {};
  }
  decoder.pid = pid;
  if (!TakeThreadStarts(decoder.channel.incoming, pid,
                        std::chrono::steady_clock::now() + kHandOverTime, &decoder.threads)) {
    EndDecoderProcess(&decoder);
    return {};
  }
  return decoder;
}

DecoderEnd EndDecoderProcess(DecoderProcess* decoder) {
  CloseChannel(&decoder->channel);
  CloseThreadStarts(&decoder->threads);
  if (decoder->pid <= 0) {
    return {};
  }
  kill(decoder->pid, SIGKILL);  // a decoder that has ended already is not affected
  int status = 0;
  while (waitpid(decoder->pid, &status, 0) < 0 && errno == EINTR) {
  }
  decoder->pid = -1;
  return EndFromStatus(status, decoder->threads);
}

DecoderEnd AwaitDecoderEnd(DecoderProcess* decoder, Deadline deadline) {
  CloseChannel(&decoder->channel);
  while (decoder->pid > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    AnswerThreadStarts(&decoder->threads);
    const pid_t ended = waitpid(decoder->pid, &status, WNOHANG);
    if (ended == decoder->pid) {
      decoder->pid = -1;
      CloseThreadStarts(&decoder->threads);
      return EndFromStatus(status, decoder->threads);
    }
    if (ended < 0 && errno != EINTR) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return EndDecoderProcess(decoder);
}

void LowerDecoderMemory(const DecoderSide& side, std::uint64_t bytes) {
  if (side.sandboxed) {
    SetDataLimit(bytes, side.dataOnEntry);
  }
}

void LowerDecoderCpuTime(const DecoderSide& side, unsigned seconds) {
  LimitDecoderCpuTime(side, seconds, seconds);
}

void LimitDecoderCpuTime(const DecoderSide& side, unsigned seconds, unsigned mostSeconds) {
  if (side.sandboxed) {
    SetCpuLimit(seconds, mostSeconds);
  }
}

std::string DescribeDecoderEnd(DecoderEnd end) {
  std::ostringstream text;
  if (end.tooManyThreads) {
    text << "the image library tried to start more than " << kMostDecoderThreads << " threads";
    return text.str();
  }
  switch (end.signal) {
    case 0:
      if (end.exitStatus == kNoSandbox) {
        return "its sandbox could not be set up";
      }
      text << "the image library gave no result (exit status " << end.exitStatus << ")";
      return text.str();
    case SIGSYS:
      return "the image library attempted a forbidden system call";
    case SIGXCPU:
      return "the image library used up its CPU time";
    default:
      text << "the image library crashed (" << strsignal(end.signal) << ")";
      return text.str();
  }
}

void HideProcStatusForTesting(bool hidden) { statusHidden = hidden; }
