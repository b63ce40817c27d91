#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The memory this process can still take without swapping others out or
// meeting its cgroup's limit: the smaller of MemAvailable plus free swap
// (/proc/meminfo) and what the cgroup limits leave. The largest value when
// neither can be read.
std::uint64_t AvailableMemoryBytes();

// The same without the address-space limit: the memory left for pages to be
// touched in mappings already made.
std::uint64_t UntouchedMemoryBytes();

// How many processes the kernel has ended for want of memory in the memory
// cgroups of this process and their ancestors (oom_kill of memory.events on
// v2, of memory.oom_control on v1), under the same roots as
// CgroupMemoryLeft; 0 where none can be read.
std::uint64_t CgroupOutOfMemoryKills(const std::optional<std::string>& cgroupList,
                                     const std::string& v2Root, const std::string& v1Root);
std::uint64_t OwnCgroupOutOfMemoryKills();

// Whether an address-space limit (ulimit -v) binds this process: then every
// mapping counts, a thread's stack and the allocator's reserves too.
bool AddressSpaceLimited();

// What the memory cgroups of a process leave it: for each cgroup named in
// cgroupList (the text of /proc/self/cgroup; nullopt without /proc, when the
// roots' own files count) and each of its ancestors, its limit less its
// working set, the smallest of them: the usage less the page cache that has
// not been used lately, which the kernel reclaims when it needs room. Cgroup
// v2 under v2Root (memory.max, memory.current less memory.stat's
// inactive_file), v1 under v1Root (memory.limit_in_bytes,
// memory.usage_in_bytes less memory.stat's total_inactive_file). The largest
// value when no limit is found.
std::uint64_t CgroupMemoryLeft(const std::optional<std::string>& cgroupList,
                               const std::string& v2Root, const std::string& v1Root);
