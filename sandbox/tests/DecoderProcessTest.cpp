// The decoder process: what its sandbox lets through and what kills it, and
// how its end is told.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DecoderProcess.h"

namespace {

constexpr std::uint64_t kMemory = std::uint64_t{64} << 20;

// Starts work in a decoder and waits for it to end by itself.
DecoderEnd RunDecoder(const std::function<void(const DecoderSide&)>& work) {
  DecoderProcess decoder = StartDecoderProcess(DecoderLimits{kMemory, 1, 1}, work);
  EXPECT_GT(decoder.pid, 0);
  return AwaitDecoderEnd(&decoder, std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

// Each of these is what an exploited decoder would try first.
void OpenAFileForWriting() { syscall(SYS_openat, AT_FDCWD, "written", O_WRONLY | O_CREAT, 0600); }
void OpenAFileToChange() { syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDWR); }
void OpenASocket() { syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }
void StartAProgram() {
  char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
  syscall(SYS_execve, "/bin/true", arguments, nullptr);
}
void Fork() { syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }
void MapExecutableMemory() {
  syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
// Shared memory does not count against the data limit.
void MapSharedMemory() {
  syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
}
void SignalAnotherProcess() { syscall(SYS_kill, 1, 0); }
void SignalAThreadOfAnotherProcess() { syscall(SYS_tgkill, getppid(), getppid(), 0); }
void LimitAnotherProcess() {
  const rlimit none{0, 0};
  syscall(SYS_prlimit64, getppid(), RLIMIT_CPU, &none, nullptr);
}

// The older calls that x86-64 has beside the generic ones above; arm64 has
// none of them.
#if defined(SYS_open)
void OpenAFileForWritingWithOpen() { syscall(SYS_open, "written", O_WRONLY | O_CREAT, 0600); }
void CreateAFile() { syscall(SYS_creat, "written", 0600); }
void ForkWithFork() { syscall(SYS_fork); }
void ForkWithVfork() { syscall(SYS_vfork); }
#endif

TEST(DecoderProcess, KillsADecoderThatReachesOutsideItsSandbox) {
  std::vector<void (*)()> forbidden = {OpenAFileForWriting,
                                       OpenAFileToChange,
                                       OpenASocket,
                                       StartAProgram,
                                       Fork,
                                       MapExecutableMemory,
                                       MapSharedMemory,
                                       SignalAnotherProcess,
                                       SignalAThreadOfAnotherProcess,
                                       LimitAnotherProcess};
#if defined(SYS_open)
  forbidden.insert(forbidden.end(),
                   {OpenAFileForWritingWithOpen, CreateAFile, ForkWithFork, ForkWithVfork});
#endif
  for (auto forbidden : forbidden) {
    const DecoderEnd end = RunDecoder([forbidden](const DecoderSide&) { forbidden(); });
    EXPECT_EQ(end.signal, SIGSYS);
    EXPECT_EQ(DescribeDecoderEnd(end), "the image library attempted a forbidden system call");
  }
}

// What a library may try on its way that harms nothing: the call fails and
// the decoder goes on. (The decoder's exit status says what it got back.)
TEST(DecoderProcess, RefusesHarmlessCallsWithAnError) {
  struct Case {
    const char* call;
    std::function<long()> make;
    int error;
  };
  struct stat info {};
  const char text[] = "text";
  pollfd input{STDIN_FILENO, POLLIN, 0};
  const timespec now{0, 0};
  std::vector<Case> cases = {
      Case{"open to read", [] { return syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); },
           EPERM},
      Case{"fstat of standard output (the first print's)",
           [&info] { return syscall(SYS_newfstatat, 1, "", &info, AT_EMPTY_PATH); }, EPERM},
      Case{"wait for input",
           [&input, &now] { return syscall(SYS_ppoll, &input, 1, &now, nullptr, 0); }, EPERM},
      Case{"write to another descriptor", [&text] { return syscall(SYS_write, 7, text, 4); },
           EPERM},
      Case{"read of standard input", [&info] { return syscall(SYS_read, 0, &info, 1); }, EPERM},
      Case{"clone3, so that the C library falls back to clone",
           [] { return syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
  };
#if defined(SYS_open)
  cases.insert(
      cases.end(),
      {
          Case{"open to read with open",
               [] { return syscall(SYS_open, "/etc/hostname", O_RDONLY); }, EPERM},
          Case{"stat", [&info] { return syscall(SYS_stat, "/etc/hostname", &info); }, EPERM},
          Case{"wait for input with poll", [&input] { return syscall(SYS_poll, &input, 1, 0); },
               EPERM},
      });
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const DecoderEnd end = RunDecoder([&c](const DecoderSide&) {
      errno = 0;
      const long result = c.make();
      _exit(result == -1 && errno == c.error ? 0 : 1);
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exitStatus, 0) << "not refused with " << strerror(c.error);
  }
}

// libwebp decodes a lossy picture of 512 pixels or more on a second thread.
// The filter and the limits hold in every thread. (AddressSanitizer reads
// /proc/self/maps as each thread starts, which the sandbox refuses.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(TAVIMO_SANITIZE)
TEST(DecoderProcess, LetsTheDecoderStartThreads) {
  EXPECT_EQ(RunDecoder([](const DecoderSide&) {
              int worked = 0;
              std::thread([&worked] { worked = 1; }).join();
              _exit(worked == 1 ? 0 : 1);
            }).exitStatus,
            0);
  EXPECT_EQ(RunDecoder([](const DecoderSide&) { std::thread(StartAProgram).join(); }).signal,
            SIGSYS);
  EXPECT_EQ(RunDecoder([](const DecoderSide&) {
              std::thread([] {
                for (volatile unsigned long i = 0;; i = i + 1) {
                }
              }).join();
            }).signal,
            SIGXCPU);
}
#endif

// What decoding does: allocate, map and free memory, talk to the tool. What
// it prints goes nowhere; its environment is empty.
TEST(DecoderProcess, LetsDecodingWorkAndTalk) {
  setenv("TAVIMO_TEST_VARIABLE", "set", 1);
  char untouched = 'a';
  DecoderProcess decoder =
      StartDecoderProcess(DecoderLimits{kMemory, 1, 1}, [&untouched](const DecoderSide& side) {
        void* memory = std::malloc(8 << 20);
        std::memset(memory, 1, 8 << 20);
        std::free(memory);
        std::printf("printed\n");
        std::fflush(stdout);
        untouched = 'x';  // not seen by the caller: the child has its own copy
        const char said = std::getenv("TAVIMO_TEST_VARIABLE") ? 'e' : 'n';
        SendMessage(side.channel, 7, &said, 1);
        ChannelMessage answer;
        ReceiveMessage(side.channel, Deadline::max(), &answer);
        SendMessage(side.channel, 8, answer.payload.data(), answer.payload.size());
      });
  unsetenv("TAVIMO_TEST_VARIABLE");
  ASSERT_GT(decoder.pid, 0);
  testing::internal::CaptureStdout();
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ChannelMessage message;
  ASSERT_EQ(ReceiveMessage(decoder.channel, deadline, &message), Receipt::kMessage);
  EXPECT_EQ(message.kind, 7);
  EXPECT_EQ(message.payload, "n");
  ASSERT_TRUE(SendMessage(decoder.channel, 1, "echo", 4));
  ASSERT_EQ(ReceiveMessage(decoder.channel, deadline, &message), Receipt::kMessage);
  EXPECT_EQ(message.payload, "echo");
  EXPECT_EQ(ReceiveMessage(decoder.channel, deadline, &message), Receipt::kClosed);
  const DecoderEnd end = AwaitDecoderEnd(&decoder, deadline);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(untouched, 'a');
}

// What a library sets up on first use is set up before the filter, in the
// decoder's empty environment: there a file can still be opened.
TEST(DecoderProcess, PreparesTheDecoderBeforeItsFilter) {
  setenv("TAVIMO_TEST_VARIABLE", "set", 1);
  int opened = -1;
  bool sawTheVariable = true;
  DecoderProcess decoder = StartDecoderProcess(
      DecoderLimits{kMemory, 1, 1},
      [&opened, &sawTheVariable](const DecoderSide&) {
        const bool refusedNow = open("/dev/null", O_RDONLY | O_CLOEXEC) == -1 && errno == EPERM;
        _exit(opened >= 0 && !sawTheVariable && refusedNow ? 0 : 1);
      },
      [&opened, &sawTheVariable] {
        opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
        sawTheVariable = std::getenv("TAVIMO_TEST_VARIABLE") != nullptr;
      });
  unsetenv("TAVIMO_TEST_VARIABLE");
  ASSERT_GT(decoder.pid, 0);
  const DecoderEnd end =
      AwaitDecoderEnd(&decoder, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exitStatus, 0);
}

// A fork would leave the other thread behind in the child, with whatever
// it had locked: no decoder starts while there is one, except where /proc
// cannot tell.
TEST(DecoderProcess, StartsOnlyWhenTheCallersThreadIsTheOnlyOne) {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return done; });
  });
  DecoderProcess refused =
      StartDecoderProcess(DecoderLimits{kMemory, 1, 1}, [](const DecoderSide&) {});
  EXPECT_EQ(refused.pid, -1);
  EndDecoderProcess(&refused);
  HideProcStatusForTesting(true);
  const DecoderEnd unseen = RunDecoder([](const DecoderSide&) {});
  HideProcStatusForTesting(false);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  wake.notify_one();
  other.join();
  EXPECT_EQ(unseen.exitStatus, 0);
  EXPECT_EQ(RunDecoder([](const DecoderSide&) {}).exitStatus, 0);
}

TEST(DecoderProcess, EndsADecoderThatWaitsOrSpins) {
  for (bool spin : {false, true}) {
    DecoderProcess decoder =
        StartDecoderProcess(DecoderLimits{kMemory, 100, 100}, [spin](const DecoderSide& side) {
          ChannelMessage never;
          if (!spin) {
            ReceiveMessage(side.channel, Deadline::max(), &never);
          }
          for (volatile unsigned long i = 0;; i = i + 1) {
          }
        });
    ChannelMessage message;
    const Deadline soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    EXPECT_EQ(ReceiveMessage(decoder.channel, soon, &message), Receipt::kTimedOut);
    EXPECT_EQ(EndDecoderProcess(&decoder).signal, SIGKILL);
    EXPECT_EQ(decoder.pid, -1);
  }
}

void Crash(const DecoderSide&) { raise(SIGSEGV); }
void Abort(const DecoderSide&) { std::abort(); }
void Spin(const DecoderSide&) {
  for (volatile unsigned long i = 0;; i = i + 1) {
  }
}

TEST(DecoderProcess, TellsHowADecoderEnded) {
  EXPECT_EQ(DescribeDecoderEnd(RunDecoder(Crash)),
            "the image library crashed (Segmentation fault)");
  EXPECT_EQ(DescribeDecoderEnd(RunDecoder(Abort)), "the image library crashed (Aborted)");
  EXPECT_EQ(DescribeDecoderEnd(RunDecoder(Spin)), "the image library used up its CPU time");
  EXPECT_EQ(DescribeDecoderEnd({5, 0}), "the image library gave no result (exit status 5)");
}

TEST(DecoderProcess, LowersItsCpuTimeOnlyInsideADecoder) {
  rlimit before{};
  getrlimit(RLIMIT_CPU, &before);
  rlimit dataBefore{};
  getrlimit(RLIMIT_DATA, &dataBefore);
  LowerDecoderCpuTime(DecoderSide{}, 1);
  LowerDecoderMemory(DecoderSide{}, 1);
  rlimit after{};
  getrlimit(RLIMIT_CPU, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  rlimit dataAfter{};
  getrlimit(RLIMIT_DATA, &dataAfter);
  EXPECT_EQ(dataAfter.rlim_cur, dataBefore.rlim_cur);
  const DecoderEnd end = RunDecoder([](const DecoderSide& side) {
    LowerDecoderCpuTime(side, 0);
    Spin(side);
  });
  EXPECT_EQ(end.signal, SIGXCPU);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(TAVIMO_SANITIZE)
TEST(DecoderProcess, LimitsTheDecodersMemory) {
  const DecoderEnd end = RunDecoder([](const DecoderSide&) {
    // volatile: else the compiler may drop an allocation whose result is
    // only compared with null, and take it as made.
    void* volatile memory = std::malloc(kMemory * 4);
    _exit(memory == nullptr ? 0 : 1);
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exitStatus, 0) << "an allocation above the limit succeeded";
  // Within the first limit, but above the lowered one; without
  // capabilities, raising it again fails.
  const DecoderEnd lowered = RunDecoder([](const DecoderSide& side) {
    LowerDecoderMemory(side, 0);
    LowerDecoderMemory(side, kMemory);
    const rlimit higher{RLIM_INFINITY, RLIM_INFINITY};
    errno = 0;
    if (syscall(SYS_prlimit64, 0, RLIMIT_DATA, &higher, nullptr) != -1 || errno != EPERM) {
      _exit(2);
    }
    void* volatile memory = std::malloc(kMemory * 2);
    _exit(memory == nullptr ? 0 : 1);
  });
  EXPECT_EQ(lowered.signal, 0);
  EXPECT_EQ(lowered.exitStatus, 0) << "an allocation above the lowered limit succeeded";
}
#endif

// The threads a decoder starts are counted by the tool, every start (one
// that has ended too): up to kMostDecoderThreads go on, the next ends the
// decoder with its own line. (AddressSanitizer reads /proc/self/maps as each
// thread starts, which the sandbox refuses.)
#if !defined(TAVIMO_SANITIZE)
TEST(DecoderProcess, LetsADecoderStartSoManyThreadsInAll) {
  for (const unsigned threads : {kMostDecoderThreads, kMostDecoderThreads + 1}) {
    SCOPED_TRACE(threads);
    DecoderProcess decoder =
        StartDecoderProcess(DecoderLimits{kMemory, 1, 1}, [threads](const DecoderSide&) {
          for (unsigned i = 0; i < threads; ++i) {
            std::thread([] {}).join();
          }
        });
    ASSERT_GT(decoder.pid, 0);
    const DecoderEnd end =
        AwaitDecoderEnd(&decoder, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    const bool tooMany = threads > kMostDecoderThreads;
    EXPECT_EQ(end.tooManyThreads, tooMany);
    EXPECT_EQ(end.signal, tooMany ? SIGKILL : 0);
    EXPECT_EQ(end.exitStatus, 0);
    if (tooMany) {
      EXPECT_EQ(DescribeDecoderEnd(end), "the image library tried to start more than 8 threads");
    }
  }
}
#endif

// Not a byte of the environment is left where it was, with /proc to tell
// where the kernel put it and without.
TEST(DecoderProcess, WipesTheEnvironment) {
  setenv("TAVIMO_TEST_SECRET", "hunter2", 1);
  const char* secret = std::getenv("TAVIMO_TEST_SECRET");
  const char* first = environ[0];
  const std::size_t firstBytes = std::strlen(first);
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "without /proc" : "with /proc");
    HideProcStatusForTesting(hidden);
    const DecoderEnd end = RunDecoder([&](const DecoderSide&) {
      const auto wiped = [](const char* bytes, std::size_t count) {
        return std::all_of(bytes, bytes + count, [](char byte) { return byte == 0; });
      };
      _exit(wiped(secret, std::strlen("hunter2")) && wiped(first, firstBytes) ? 0 : 1);
    });
    HideProcStatusForTesting(false);
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_EQ(end.signal, 0);
  }
  unsetenv("TAVIMO_TEST_SECRET");
}

}  // namespace
