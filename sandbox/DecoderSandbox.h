#pragma once

// Confines the calling process, for good, to what decoding an image that is
// already mapped into its memory needs: writing standard output and error
// (which the decoder points at /dev/null), writing and reading
// channelDescriptor, memory management without executable or new shared
// mappings (mremap may still grow the shared region it was given), lowering
// its own data and CPU limits, signals to itself and exiting. Any other system call kills the process
// (SIGSYS): an exploited decoder can open, execute or connect to nothing.
// Returns false, and confines nothing, when the filter cannot be installed.
bool EnterDecoderSandbox(int channelDescriptor);
