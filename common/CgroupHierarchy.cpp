#include "CgroupHierarchy.h"

#include <cerrno>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Far more than any cgroup file or cgroup list holds.
constexpr std::size_t kMostBytes = 1 << 16;

// The directory for path (a cgroup's, "/a/b") under root and those of its
// ancestors, down to root itself.
void AddWithAncestors(const std::string& root, std::string path, bool unified,
                      std::vector<CgroupDirectory>* directories) {
  if (path == "/") {
    path.clear();
  }
  while (true) {
    directories->push_back({root + path, unified});
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || path.empty()) {
      return;
    }
    path.erase(slash);
  }
}

bool NamesController(const std::string& controllers, const std::string& controller) {
  std::istringstream names(controllers);
  std::string name;
  while (std::getline(names, name, ',')) {
    if (name == controller) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Plain reads: a directory opens but fails to read, where an ifstream's
  // buffer would throw.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (text.size() < kMostBytes) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

std::optional<std::string> OwnCgroupList() { return ReadSmallFile("/proc/self/cgroup"); }

std::vector<CgroupDirectory> CgroupDirectories(const std::optional<std::string>& cgroupList,
                                               const std::string& v2Root, const std::string& v1Root,
                                               const std::string& v1Controller) {
  std::vector<CgroupDirectory> directories;
  if (!cgroupList) {
    directories.push_back({v2Root, true});
    directories.push_back({v1Root, false});
    return directories;
  }
  std::istringstream lines(*cgroupList);
  std::string line;
  // v2's line has hierarchy 0 and no controllers; a v1 line names the
  // controllers its hierarchy carries.
  while (std::getline(lines, line)) {
    const std::string::size_type first = line.find(':');
    const std::string::size_type second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      AddWithAncestors(v2Root, path, true, &directories);
    } else if (NamesController(controllers, v1Controller)) {
      AddWithAncestors(v1Root, path, false, &directories);
    }
  }
  return directories;
}
