#pragma once

#include <functional>
#include <thread>
#include <vector>

// Starts up to `count` threads, the i-th running work(i), appended to
// `threads`, and returns how many started. It stops at the first thread the
// system refuses (std::system_error, as under a limit on processes) or has no
// memory for (std::bad_alloc), so the caller itself does the work of
// work(started) to work(count - 1). Never throws, and leaves in `threads`
// only threads that run, for the caller to join.
unsigned StartThreads(unsigned count, const std::function<void(unsigned)>& work,
                      std::vector<std::thread>& threads);

enum class ThreadStartFailure { kRefused, kNoMemory };

// Tests only: from now on, let `allowed` more threads start and make
// starting any further one fail as `failure` says (std::system_error or
// std::bad_alloc); a negative count lifts the limit.
void FailThreadStartsAfterForTesting(int allowed,
                                     ThreadStartFailure failure = ThreadStartFailure::kRefused);
