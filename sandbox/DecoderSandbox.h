#pragma once

// Confines the calling process, for good, to what decoding an image that is
// already mapped into its memory needs: writing standard output and error
// and progressDescriptor, reading instructionDescriptor,
// memory management without executable mappings, lowering its own data
// limit, signals to itself and exiting. Any other system call kills the process
// (SIGSYS): an exploited decoder can open, execute or connect to nothing.
// Returns false, and confines nothing, when the filter cannot be installed.
bool EnterDecoderSandbox(int progressDescriptor, int instructionDescriptor);
