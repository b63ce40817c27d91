// The decoder process: what its sandbox lets through and what kills it, and
// how its end is told.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DecoderProcess.h"

namespace {

constexpr std::uint64_t kMemory = std::uint64_t{64} << 20;

DecoderEnd RunDecoder(void (*decode)(void*), void* context = nullptr) {
  return RunDecoderProcess(kMemory, 1, decode, context);
}

// Each of these is what an exploited decoder would try first.
void OpenAFile(void*) { syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); }
void OpenASocket(void*) { syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }
void StartAProgram(void*) {
  char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
  syscall(SYS_execve, "/bin/true", arguments, nullptr);
}
// aarch64 has no fork system call: glibc's fork() is clone with SIGCHLD.
#if defined(SYS_fork)
void Fork(void*) { syscall(SYS_fork); }
#else
void Fork(void*) { syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }
#endif
void MapExecutableMemory(void*) {
  syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
void SignalAnotherProcess(void*) { syscall(SYS_kill, 1, 0); }

TEST(DecoderProcess, KillsADecoderThatReachesOutsideItsSandbox) {
  for (auto forbidden : {OpenAFile, OpenASocket, StartAProgram, Fork, MapExecutableMemory,
                         SignalAnotherProcess}) {
    const DecoderEnd end = RunDecoder(forbidden);
    EXPECT_EQ(end.signal, SIGSYS);
    EXPECT_EQ(DescribeDecoderEnd(end), "the image library attempted a forbidden system call");
  }
}

void Decode(void* context) {
  // What decoding does: allocate, write reports, map and free memory.
  void* memory = std::malloc(8 << 20);
  std::memset(memory, 1, 8 << 20);
  std::free(memory);
  std::printf("\n*** PNG Format\nreport ***\n");
  *static_cast<char*>(context) = 'x';  // not seen by the caller: the child has its own copy
}

TEST(DecoderProcess, LetsDecodingWorkAndPrint) {
  char untouched = 'a';
  testing::internal::CaptureStdout();
  const DecoderEnd end = RunDecoder(Decode, &untouched);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n*** PNG Format\nreport ***\n");
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(untouched, 'a');
}

// Offers its rows; whether the tool took them decides what it prints.
void OfferRows(void*) {
  AnnounceResultSize();
  std::printf(OfferRowsToTool() ? "taken\n" : "handed over\n");
}

TEST(DecoderProcess, TellsTheToolOfEachStep) {
  struct Steps {
    int sizesKnown = 0;
    int offers = 0;
    bool take = false;
  };
  for (bool take : {false, true}) {
    Steps seen;
    seen.take = take;
    DecoderSteps steps;
    steps.onSizeKnown = [](void* context) { ++static_cast<Steps*>(context)->sizesKnown; };
    steps.onRowsOffered = [](void* context, pid_t) {
      auto* s = static_cast<Steps*>(context);
      ++s->offers;
      return s->take;
    };
    testing::internal::CaptureStdout();
    steps.context = &seen;
    const DecoderEnd end = RunDecoderProcess(kMemory, 1, OfferRows, nullptr, steps);
    // A decoder whose rows were taken is ended before it prints.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), take ? "" : "handed over\n");
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_EQ(seen.sizesKnown, 1);
    EXPECT_EQ(seen.offers, 1);
  }
}

void Crash(void*) { raise(SIGSEGV); }
void Abort(void*) { std::abort(); }
void Spin(void*) {
  for (volatile unsigned long i = 0;; i = i + 1) {
  }
}

TEST(DecoderProcess, TellsHowADecoderEnded) {
  EXPECT_EQ(DescribeDecoderEnd(RunDecoder(Crash)), "the image library crashed (Segmentation fault)");
  EXPECT_EQ(DescribeDecoderEnd(RunDecoder(Abort)), "the image library crashed (Aborted)");
  EXPECT_EQ(DescribeDecoderEnd(RunDecoder(Spin)), "the image library used up its CPU time");
  EXPECT_EQ(DescribeDecoderEnd({5, 0}), "the image library gave no result (exit status 5)");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(TAVIMO_SANITIZE)
void AllocateTooMuch(void*) {
  void* memory = std::malloc(kMemory * 4);
  _exit(memory == nullptr ? 0 : 1);
}

TEST(DecoderProcess, LimitsTheDecodersMemory) {
  const DecoderEnd end = RunDecoder(AllocateTooMuch);
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exitStatus, 0) << "an allocation above the limit succeeded";
}
#endif

}  // namespace
