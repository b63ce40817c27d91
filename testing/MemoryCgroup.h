#pragma once

#include <cstdint>
#include <string>

// A memory cgroup of its own for a run of the tool, made inside this
// process's cgroup (cgroup v2, or v1's memory hierarchy) and removed when
// this goes; making one needs root and a writable cgroup file system.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::uint64_t limitBytes);
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // Whether it could be made; why not, otherwise.
  bool made() const { return !directory_.empty(); }
  const std::string& whyNot() const { return whyNot_; }

  // Moves the calling process into it (for ToolLimits::inChild).
  bool Enter() const;

  // The most memory it has held, where the system says (0 otherwise).
  std::uint64_t PeakBytes() const;

 private:
  std::string directory_;
  bool unified_ = false;
  std::string whyNot_;
};
