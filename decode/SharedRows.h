#pragma once

#include <cstdint>
#include <mutex>

#include "SourceRows.h"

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

// The rows the decoder copied into the memory file, as the tool maps them
// (GrowSharedRows), read once the decoder has ended. The pages of the rows
// given back are taken out of the file as the result is written, in steps
// of some megabytes, so that the copy does not stay whole to the end.
class SharedFileRows : public SourceRows {
 public:
  // Takes mapping, bytes long, which it unmaps when it goes.
  SharedFileRows(std::uint8_t* mapping, std::uint64_t bytes, std::uint32_t pitch,
                 std::uint32_t height)
      : mapping_(mapping), bytes_(bytes), pitch_(pitch), height_(height) {}
  SharedFileRows(const SharedFileRows&) = delete;
  SharedFileRows& operator=(const SharedFileRows&) = delete;
  ~SharedFileRows() override;

  bool Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) override;
  void GiveBackFrom(std::uint32_t firstRow) override;

 private:
  std::uint8_t* const mapping_;
  const std::uint64_t bytes_;
  const std::uint32_t pitch_;
  const std::uint32_t height_;
  std::mutex mutex_;
  std::uint32_t givenBackFrom_ = height_;
};
