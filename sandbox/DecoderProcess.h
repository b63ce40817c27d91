#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

#include "DecoderChannel.h"
#include "DecoderThreads.h"

// A child process that decodes untrusted input and can harm nothing else: no
// core dump, no capabilities, no environment, no open descriptor but its
// channel to the tool (standard input, output and error are /dev/null), its
// memory and CPU time limited, killed with the tool, and inside the seccomp
// filter of DecoderSandbox.h. It sees the tool's memory as it was at the
// fork, so what it works on is simply mapped before. The threads it may
// start are counted by the tool (DecoderThreads.h).

// The limits a decoder starts with. It may lower its memory
// (LowerDecoderMemory) and move its CPU time from firstCpuSeconds up to
// cpuSeconds or down (LowerDecoderCpuTime), but raise neither beyond these.
struct DecoderLimits {
  std::uint64_t dataBytes;   // private writable memory, beyond what it holds at the start
  unsigned cpuSeconds;       // the most CPU time it may ever use
  unsigned firstCpuSeconds;  // the CPU time it may use until it lowers or raises this
};

// What the decoder's work is given: its end of the channel, and whether it
// runs in a process of its own, where the limits apply.
struct DecoderSide {
  DecoderChannel channel;
  bool sandboxed = false;
  std::uint64_t dataOnEntry = 0;  // the data memory it held when it started
};

// The tool's handle on a decoder.
struct DecoderProcess {
  pid_t pid = -1;  // -1: no process could be started
  DecoderChannel channel;
  DecoderThreads threads;  // pass to ReceiveMessage while the decoder may start threads
};

// How a decoder ended.
struct DecoderEnd {
  int exitStatus = 0;
  int signal = 0;               // the signal that ended it, or 0
  bool tooManyThreads = false;  // it was killed for a thread start past kMostDecoderThreads
};

// The exit status of a decoder that could not enter its sandbox.
constexpr int kNoSandbox = 3;

// Starts work in a decoder process. pid is -1 when that fails, and when
// this process has another thread beside the caller's, which a fork would
// leave behind holding whatever it had locked. prepare runs there first,
// confined in all but the seccomp filter: for what a library sets up on its
// first use with calls the filter refuses, done on bytes of the caller's
// own, never on the input.
DecoderProcess StartDecoderProcess(const DecoderLimits& limits,
                                   const std::function<void(const DecoderSide&)>& work,
                                   const std::function<void()>& prepare = {});

// Kills the decoder unless it has already ended, waits for it and closes
// the tool's end of the channel. Idempotent.
DecoderEnd EndDecoderProcess(DecoderProcess* decoder);

// Waits for the decoder to end by itself until deadline, answering its
// thread starts meanwhile, then kills it; as EndDecoderProcess afterwards.
DecoderEnd AwaitDecoderEnd(DecoderProcess* decoder, Deadline deadline);

// In the decoder: lowers its data memory to bytes beyond what it held at the
// start, or sets its CPU time to seconds in all (never above the most it
// started with; each call also lowers that most to a little above seconds).
// Both do nothing outside a decoder process, so that a caller in the tool's
// own process (a fuzzer) keeps its own limits.
void LowerDecoderMemory(const DecoderSide& side, std::uint64_t bytes);
void LowerDecoderCpuTime(const DecoderSide& side, unsigned seconds);
// As LowerDecoderCpuTime, but the most is lowered only to a little above
// mostSeconds, so that a later call may still give up to that.
void LimitDecoderCpuTime(const DecoderSide& side, unsigned seconds, unsigned mostSeconds);

// Why a decoder that did not exit with 0 gave no image, as the end of a
// sentence: "the image library crashed (Segmentation fault)".
std::string DescribeDecoderEnd(DecoderEnd end);

// Tests only: makes /proc/self/status unreadable to this file (true) or
// readable again, as where /proc is not mounted.
void HideProcStatusForTesting(bool hidden);
