#pragma once

// Confines the calling process, for good, to what decoding an image that is
// already in its memory needs: writing standard output and error (which the
// decoder points at /dev/null), writing and reading channelDescriptor,
// memory management without executable or new shared mappings (mremap may
// still grow the shared region it was given), threads of its own, lowering
// its own data and CPU limits, signals to itself and exiting. A call that
// only an exploited decoder would make (starting a program or a process,
// opening a socket or a file for writing, reaching into another process)
// kills the process with SIGSYS; any other call fails with EPERM.
// Returns false, and confines nothing, when the filter cannot be installed.
// Under valgrind, which cannot run a seccomp
// filter, it confines nothing and returns true.
bool EnterDecoderSandbox(int channelDescriptor);
