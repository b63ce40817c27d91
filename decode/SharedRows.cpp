/*
 * Backs the rows with one memory file that the tool creates and lengthens and the decoder maps
 * shared, so what one writes the other sees. The file must be grown before a longer view of it is
 * touched.
 */
#include "SharedRows.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::uint64_t PageBytes() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

SharedRows CreateSharedRows() {
  SharedRows rows;
  const int descriptor = memfd_create("tavimo-rows", MFD_CLOEXEC);
  if (descriptor < 0) {
    return rows;
  }
  // Starting from MAP_FAILED sends a failed ftruncate to the same cleanup as a failed mmap.
  void* page = MAP_FAILED;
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
  // off_t is signed, so a count past INT64_MAX would turn negative in the cast.
  if (rows.descriptor < 0 || bytes == 0 || bytes > static_cast<std::uint64_t>(INT64_MAX) ||
      ftruncate(rows.descriptor, static_cast<off_t>(bytes)) != 0) {
    return nullptr;
  }
  void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, rows.descriptor, 0);
  return view == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(view);
}

std::uint8_t* ViewSharedRows(const SharedRows& rows, std::uint64_t bytes) {
  // MREMAP_MAYMOVE may move the mapping, so only the returned address counts afterwards; firstPage
  // keeps the old one.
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
