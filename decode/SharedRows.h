#pragma once

#include <cstdint>

// Where a decoder that the tool cannot read from (process_vm_readv refused,
// as Yama's ptrace_scope 2 or 3 and some container profiles do) puts its
// rows instead: a memory file that the tool creates one page long and maps
// before the decoder starts. Only the tool can make it longer, and it does so
// only for rows whose size it has checked; a decoder that writes past the
// file's end meets SIGBUS. The decoder cannot map shared memory of its own
// (DecoderSandbox.h): it grows its view of this one with mremap.
struct SharedRows {
  int descriptor = -1;
  std::uint8_t* firstPage = nullptr;  // the view the decoder inherits
};

// In the tool, before the decoder starts. descriptor is -1 on failure.
SharedRows CreateSharedRows();

// In the tool: makes the file bytes long and maps it whole; nullptr on
// failure. The mapping is the caller's (munmap it with bytes).
std::uint8_t* GrowSharedRows(const SharedRows& rows, std::uint64_t bytes);

// In the decoder: its view of the file, grown to bytes (after the tool grew
// the file); nullptr on failure.
std::uint8_t* ViewSharedRows(const SharedRows& rows, std::uint64_t bytes);

// In the tool: unmaps the first page and closes the file (a mapping from
// GrowSharedRows stays valid).
void ReleaseSharedRows(SharedRows* rows);
