#pragma once

#include <cstdint>
#include <string>

// How the decoder process ended: by exit (signal 0) or by a signal.
struct DecoderEnd {
  int exitStatus;
  int signal;
};

// The exit status of a decoder that could not enter its sandbox.
constexpr int kNoSandbox = 3;

// Runs decode(context) in a child process that can harm nothing else: no
// core dump, no capabilities, standard input and every descriptor but
// standard output and error closed (what it decodes and where it puts the
// result are mapped memory),
// its data memory limited to maxDecodeBytes more than it holds on entry
// (see LimitDecoderMemory), its CPU time limited to cpuSeconds, killed with
// the tool, and inside the sandbox of DecoderSandbox.h. decode's output goes
// to the tool's standard output unbuffered; standard error is discarded.
// Returns once the child has ended.
DecoderEnd RunDecoderProcess(std::uint64_t maxDecodeBytes, unsigned cpuSeconds,
                             void (*decode)(void* context), void* context);

// In the decoder: lowers its data memory limit to bytes more than it held on
// entry. Limits can only be lowered.
void LimitDecoderMemory(std::uint64_t bytes);

// Why a decoder that did not exit with 0 gave no image, as the end of a
// sentence: "the image library crashed (Segmentation fault)".
std::string DescribeDecoderEnd(DecoderEnd end);
