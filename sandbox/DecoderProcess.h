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
// result are mapped memory), its memory and CPU time limited as
// LimitDecoderMemory and LimitDecoderTime say for maxDecodeBytes and, until
// decode raises it, its CPU time to firstCpuSeconds; killed with the tool,
// and inside the sandbox of DecoderSandbox.h. decode's output goes
// to the tool's standard output unbuffered; standard error is discarded.
// Returns once the child has ended.
// The tool waits until decode has returned, not for the process to end:
// freeing its memory goes on beside the rest of the run. Two steps of
// decode's reach the tool while the decoder waits or goes on:
struct DecoderSteps {
  // AnnounceResultSize was called: the result's size is known.
  void (*onSizeKnown)(void* context) = nullptr;
  // OfferRowsToTool was called: true if the tool took the rows from the
  // decoder's memory itself; the decoder is then ended at once.
  bool (*onRowsOffered)(void* context, pid_t decoder) = nullptr;
  void* context = nullptr;  // the tool's own, for both
};
DecoderEnd RunDecoderProcess(std::uint64_t maxDecodeBytes, unsigned firstCpuSeconds,
                             void (*decode)(void* context), void* context,
                             DecoderSteps steps = {});

// In the decoder: tells the tool that the result's size is now known (so it
// can prepare the memory for it while decoding goes on).
void AnnounceResultSize();

// In the decoder, once the rows are decoded: offers them to the tool and
// waits. False when the tool declines, or when this is no decoder process:
// the caller then hands the rows over itself.
bool OfferRowsToTool();

// In the decoder: limits its data memory to bytes (and some room for
// tables) more than it held on entry.
void LimitDecoderMemory(std::uint64_t bytes);

// In the decoder: limits its CPU time to what decoding an image of bytes may
// take, 2 seconds and one more for every 32 MiB. Neither limit can be
// raised past what RunDecoderProcess set.
void LimitDecoderTime(std::uint64_t bytes);

// Why a decoder that did not exit with 0 gave no image, as the end of a
// sentence: "the image library crashed (Segmentation fault)".
std::string DescribeDecoderEnd(DecoderEnd end);
