#pragma once

#include <sys/types.h>

#include "Deadline.h"

// The threads a decoder starts, counted by the tool: each clone call of the
// decoder waits (a seccomp user notification) until the tool answers it, and
// the tool lets it go on only while the decoder has started fewer than
// kMostDecoderThreads in all. Unlike a process limit (which does not bind
// root and counts a whole user) or a pids cgroup (which a user often cannot
// make), this holds wherever the tool runs.

// libwebp starts one thread, plus one more when it checks that threads
// can be started; libraw's OpenMP team is told to be four (PrepareDecoders), three
// threads beside the decoder's own; the other decoders start none. Twice
// the most one of them needs.
constexpr unsigned kMostDecoderThreads = 8;

// The tool's end. listener is -1 where the decoder's thread starts are
// refused outright instead (the system gave no listener) or not watched
// (valgrind, which runs no filter).
struct DecoderThreads {
  int listener = -1;
  pid_t decoder = -1;
  unsigned started = 0;
  bool exceeded = false;  // the decoder tried to start one more, and was killed
};

// In the decoder, before its other filter: makes each thread start wait for
// the tool and sends the tool the listener over channel, one byte with the
// descriptor. Where the system gives no listener (a filter above this
// process has one already, or the kernel predates them), its thread starts
// fail with EAGAIN instead, and the byte comes alone. false when neither
// can be set up or the byte cannot be sent.
bool HandThreadStartsToTool(int channel);

// In the tool: takes what HandThreadStartsToTool sends, no later than
// deadline; false when the decoder ends or sends nothing by then.
bool TakeThreadStarts(int channel, pid_t decoder, Deadline deadline, DecoderThreads* threads);

// Answers every thread start the decoder waits on, without waiting for
// more: on while it has started fewer than kMostDecoderThreads, else
// refused (EAGAIN) with the decoder killed. Where the kernel cannot let a
// start go on (before 5.5), the listener is closed, which fails that start
// and every later one. A listener whose decoder has gone is closed.
void AnswerThreadStarts(DecoderThreads* threads);

// Closes the listener; a thread start still waiting fails (ENOSYS).
void CloseThreadStarts(DecoderThreads* threads);
