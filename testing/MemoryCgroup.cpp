#include "MemoryCgroup.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text << std::flush;
  return static_cast<bool>(out);
}

std::atomic<unsigned> cgroupsMade{0};

}  // namespace

MemoryCgroup::MemoryCgroup(std::uint64_t limitBytes) {
  unified_ = Contents("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos;
  std::istringstream list(Contents("/proc/self/cgroup"));
  std::string line;
  std::string own;
  while (std::getline(list, line)) {
    const std::string prefix = unified_ ? "0::" : ":memory:";
    const std::size_t at = line.find(prefix);
    if (at != std::string::npos && (!unified_ || at == 0)) {
      own = line.substr(at + prefix.size());
    }
  }
  if (own.empty()) {
    whyNot_ = "this process is in no memory cgroup";
    return;
  }
  const std::string directory = (unified_ ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory") + own +
                                (own == "/" ? "" : "/") + "memory-test-" +
                                std::to_string(getpid()) + "-" + std::to_string(cgroupsMade++);
  if (mkdir(directory.c_str(), 0755) != 0) {
    whyNot_ = "cannot make a memory cgroup here (needs root and a writable cgroup file system)";
    return;
  }
  const std::string limit = std::to_string(limitBytes);
  // Swap counts too, where the system has a limit for it: a run must not
  // pass the limit by swapping out.
  const std::string swap =
      directory + (unified_ ? "/memory.swap.max" : "/memory.memsw.limit_in_bytes");
  const bool limited =
      Write(directory + (unified_ ? "/memory.max" : "/memory.limit_in_bytes"), limit) &&
      (access(swap.c_str(), F_OK) != 0 || Write(swap, unified_ ? "0" : limit));
  if (!limited) {
    rmdir(directory.c_str());
    whyNot_ = "cannot set a memory cgroup's limit";
    return;
  }
  directory_ = directory;
}

MemoryCgroup::~MemoryCgroup() {
  if (made()) {
    rmdir(directory_.c_str());
  }
}

bool MemoryCgroup::Enter() const {
  return made() && Write(directory_ + "/cgroup.procs", std::to_string(getpid()));
}

std::uint64_t MemoryCgroup::PeakBytes() const {
  std::istringstream peak(
      Contents(directory_ + (unified_ ? "/memory.peak" : "/memory.max_usage_in_bytes")));
  std::uint64_t bytes = 0;
  return peak >> bytes ? bytes : 0;
}
