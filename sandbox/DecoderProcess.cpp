#include "DecoderProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DecoderSandbox.h"

namespace {

// Room for the decoders' own tables and buffers beside the bitmap.
constexpr std::uint64_t kDecoderReserve = std::uint64_t{64} << 20;

// The slowest of the library's decoders gives some 90 MB of bitmap a CPU
// second (JPEG 2000); only a decoder caught in a loop reaches this.
constexpr std::uint64_t kBaseCpuSeconds = 2;
constexpr std::uint64_t kBytesPerCpuSecond = std::uint64_t{32} << 20;

// The data memory (private writable mappings, what RLIMIT_DATA counts) the
// decoder held on entry; the limit is set above it.
std::uint64_t dataOnEntry = 0;

// The decoder tells the tool how far it has got, one byte at a time, on a
// pipe: the result's size is known, the rows are ready to be taken, or
// decode has returned. Another pipe tells a decoder whose rows the tool did
// not take to hand them over itself.
constexpr char kSizeKnown = 'S';
constexpr char kRowsOffered = 'R';
constexpr char kDecoded = 'D';
constexpr char kHandThemOver = 'H';
constexpr int kProgressDescriptor = 3;     // in the decoder
constexpr int kInstructionDescriptor = 4;  // in the decoder
bool inDecoder = false;

void Tell(char progress) {
  if (inDecoder) {
    const ssize_t written = write(kProgressDescriptor, &progress, 1);
    (void)written;  // a tool that stopped listening learns of the end anyway
  }
}

// Moves descriptor to target, which must be free or descriptor itself.
bool MoveDescriptor(int descriptor, int target) {
  return descriptor == target || (dup2(descriptor, target) == target && close(descriptor) == 0);
}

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

std::uint64_t DataBytesNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long kilobytes = 0;
    if (std::sscanf(line.c_str(), "VmData: %llu kB", &kilobytes) == 1) {
      return kilobytes * 1024;
    }
  }
  return 0;
}

void SetLimit(int resource, std::uint64_t value) {
  const rlim_t limit = value >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(value);
  const rlimit both{limit, limit};
  setrlimit(resource, &both);
}

// Without capabilities the decoder cannot raise the limits set here.
void DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, none);
}

void RedirectToNull(int descriptor) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, descriptor);
    close(null);
  }
}

[[noreturn]] void RunChild(std::uint64_t maxDecodeBytes, unsigned firstCpuSeconds,
                           void (*decode)(void*), void* context, pid_t parent, int progress,
                           int instruction) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(kNoSandbox);
  }
  SetLimit(RLIMIT_CORE, 0);
  dataOnEntry = DataBytesNow();
  LimitDecoderMemory(maxDecodeBytes);
  LimitDecoderTime(maxDecodeBytes);
  // The soft limit, below the hard one, until decode knows what it decodes.
  rlimit cpu{};
  getrlimit(RLIMIT_CPU, &cpu);
  cpu.rlim_cur = std::min<rlim_t>(cpu.rlim_cur, firstCpuSeconds);
  setrlimit(RLIMIT_CPU, &cpu);
  DropCapabilities();
  RedirectToNull(STDIN_FILENO);
  RedirectToNull(STDERR_FILENO);
  // A crash ends the decoder with its own signal, which the tool names,
  // whatever handler a sanitizer or the caller installed.
  for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    std::signal(fatal, SIG_DFL);
  }
  // Every descriptor but standard output and error and the two pipes.
  // Both pipe ends are above 2; the one for 3 may sit at 4.
  const int spare = fcntl(instruction, F_DUPFD_CLOEXEC, 5);
  if (spare < 0 || close(instruction) != 0 || !MoveDescriptor(progress, kProgressDescriptor) ||
      !MoveDescriptor(spare, kInstructionDescriptor)) {
    _exit(kNoSandbox);
  }
  syscall(SYS_close_range, 5, ~0u, 0);
  inDecoder = true;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!EnterDecoderSandbox(kProgressDescriptor, kInstructionDescriptor)) {
    _exit(kNoSandbox);
  }
  decode(context);
  Tell(kDecoded);
  _exit(0);
}

}  // namespace

DecoderEnd RunDecoderProcess(std::uint64_t maxDecodeBytes, unsigned firstCpuSeconds,
                             void (*decode)(void* context), void* context, DecoderSteps steps) {
  int progress[2];
  int instruction[2];
  if (pipe2(progress, O_CLOEXEC) != 0) {
    return {kNoSandbox, 0};
  }
  if (pipe2(instruction, O_CLOEXEC) != 0) {
    close(progress[0]);
    close(progress[1]);
    return {kNoSandbox, 0};
  }
  // What is buffered now would otherwise be printed twice.
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(progress[0]);
    close(instruction[1]);
    RunChild(maxDecodeBytes, firstCpuSeconds, decode, context, parent, progress[1],
             instruction[0]);
  }
  close(progress[1]);
  close(instruction[0]);
  if (child < 0) {
    close(progress[0]);
    close(instruction[1]);
    return {kNoSandbox, 0};
  }
  // Until decode returns, or the decoder ends without getting there (the
  // pipe then reads as closed).
  bool decoded = false;
  char said = 0;
  while (!decoded) {
    const ssize_t got = read(progress[0], &said, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    if (said == kSizeKnown && steps.onSizeKnown) {
      steps.onSizeKnown(steps.context);
    } else if (said == kRowsOffered) {
      if (steps.onRowsOffered && steps.onRowsOffered(steps.context, child)) {
        kill(child, SIGKILL);
        decoded = true;
      } else {
        const ssize_t written = write(instruction[1], &kHandThemOver, 1);
        (void)written;  // a decoder that is gone shows in how it ended
      }
    }
    decoded = decoded || said == kDecoded;
  }
  close(progress[0]);
  close(instruction[1]);
  if (decoded) {
    waitpid(child, nullptr, WNOHANG);  // reaped now if it has already ended
    return {0, 0};
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return {0, WTERMSIG(status)};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : kNoSandbox, 0};
}

void AnnounceResultSize() { Tell(kSizeKnown); }

bool OfferRowsToTool() {
  if (!inDecoder) {
    return false;
  }
  Tell(kRowsOffered);
  char instruction = kHandThemOver;
  while (read(kInstructionDescriptor, &instruction, 1) < 0 && errno == EINTR) {
  }
  return instruction != kHandThemOver;
}

void LimitDecoderTime(std::uint64_t bytes) {
  // SIGXCPU at the soft limit; SIGKILL, a little later, for a decoder that
  // catches it.
  const rlim_t seconds = kBaseCpuSeconds + bytes / kBytesPerCpuSecond;
  const rlimit cpu{seconds, seconds + 5};
  setrlimit(RLIMIT_CPU, &cpu);
}

void LimitDecoderMemory(std::uint64_t bytes) {
  if (!kCanLimitData) {
    return;
  }
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t allowed = bytes > most - kDecoderReserve ? most : bytes + kDecoderReserve;
  SetLimit(RLIMIT_DATA, allowed > most - dataOnEntry ? most : dataOnEntry + allowed);
}

std::string DescribeDecoderEnd(DecoderEnd end) {
  std::ostringstream text;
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
