/*
 * Carries a picture's rows between two processes through a memory file that begins one page long.
 * The tool creates it and lengthens it with GrowSharedRows; only then can the decoder widen its
 * inherited page with ViewSharedRows and write. SharedFileRows reads rows by index from the tool's
 * mapping and frees the file's pages from the end downwards.
 */
#include "SharedRows.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::uint64_t PageBytes() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

std::uint64_t PageUp(std::uint64_t bytes) {
  const std::uint64_t page = PageBytes();
  return (bytes + page - 1) / page * page;
}

// Rows are given back in steps of at least this many bytes: few system calls.
constexpr std::uint64_t kLeastGivenBack = 4u << 20;

}  // namespace

SharedRows CreateSharedRows() {
  SharedRows rows;
  const int descriptor = memfd_create("tavimo-rows", MFD_CLOEXEC);
  if (descriptor < 0) {
    return rows;
  }
  void* page = MAP_FAILED;
  // A new memory file is empty, and touching a mapped page past its end raises SIGBUS, so the
  // length is set first.
  if (ftruncate(descriptor, static_cast<off_t>(PageBytes())) == 0) {
    page = mmap(nullptr, PageBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  }
  if (page == MAP_FAILED) {
    close(descriptor);
    return rows;
  }
  rows.descriptor = descriptor;
  rows.firstPage = static_cast<std::uint8_t*>(page);
  return rows;
}

std::uint8_t* GrowSharedRows(const SharedRows& rows, std::uint64_t bytes) {
  if (rows.descriptor < 0 || bytes == 0 || bytes > static_cast<std::uint64_t>(INT64_MAX) ||
      ftruncate(rows.descriptor, static_cast<off_t>(bytes)) != 0) {
    return nullptr;
  }
  void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, rows.descriptor, 0);
  return view == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(view);
}

std::uint8_t* ViewSharedRows(const SharedRows& rows, std::uint64_t bytes) {
  // The view may move, so after success the returned address replaces firstPage.
  void* view = mremap(rows.firstPage, PageBytes(), bytes, MREMAP_MAYMOVE);
  return view == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(view);
}

void ReleaseSharedRows(SharedRows* rows) {
  if (rows->firstPage) {
    munmap(rows->firstPage, PageBytes());
    rows->firstPage = nullptr;
  }
  if (rows->descriptor >= 0) {
    close(rows->descriptor);
    rows->descriptor = -1;
  }
}

SharedFileRows::~SharedFileRows() { munmap(mapping_, bytes_); }

// A row out of range stops the copy, with the rows before it already written.
bool SharedFileRows::Copy(const std::uint32_t* rows, std::size_t count, std::uint8_t* into) {
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i] >= height_) {
      return false;
    }
    std::memcpy(into + i * pitch_, mapping_ + std::uint64_t{rows[i]} * pitch_, pitch_);
  }
  return true;
}

void SharedFileRows::GiveBackFrom(std::uint32_t firstRow) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Too small a step leaves givenBackFrom_ alone, so steps add up: with a pitch of 4096, nothing
  // goes until firstRow has fallen by 1024. Row 0 skips the threshold.
  if (firstRow >= givenBackFrom_ ||
      (firstRow > 0 && std::uint64_t{givenBackFrom_ - firstRow} * pitch_ < kLeastGivenBack)) {
    return;
  }
  // The pages wholly above the rows still read: the one that straddled the
  // last step's first row is now among them.
  const std::uint64_t first = PageUp(std::uint64_t{firstRow} * pitch_);
  const std::uint64_t end =
      std::min(PageUp(std::uint64_t{givenBackFrom_} * pitch_), PageUp(bytes_));
  if (end > first) {
    // MADV_REMOVE frees the file's own pages; MADV_DONTNEED on a shared mapping would leave them
    // in the file.
    madvise(mapping_ + first, end - first, MADV_REMOVE);
  }
  givenBackFrom_ = firstRow;
}
