#pragma once

#include <optional>
#include <string>
#include <vector>

// The whole text of a small file, a cgroup's or /proc's; nullopt when it
// cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path);

// The cgroup list of this process (the text of /proc/self/cgroup); nullopt
// where /proc is missing.
std::optional<std::string> OwnCgroupList();

// A directory whose cgroup files bound a process.
struct CgroupDirectory {
  std::string path;
  bool unified;  // cgroup v2's hierarchy; otherwise a v1 one
};

// The directory of each cgroup of a process and those of all its ancestors,
// innermost first: its v2 cgroup under v2Root, and its cgroup in the v1
// hierarchy that carries v1Controller under v1Root. cgroupList holds lines
// "hierarchy:controllers:path", as /proc/<pid>/cgroup does; nullopt (no /proc)
// gives the two roots alone, which inside a container are its own cgroup.
// Directories that do not exist come along too: their files just cannot be
// read. (A container without its own cgroup namespace lists the host's paths,
// and its roots are then the first directories that do exist.)
std::vector<CgroupDirectory> CgroupDirectories(const std::optional<std::string>& cgroupList,
                                               const std::string& v2Root, const std::string& v1Root,
                                               const std::string& v1Controller);
