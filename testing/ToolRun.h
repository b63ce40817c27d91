#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

// Runs the built tavimo as a user would, in its own working directory.
struct ToolRun {
  int status;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  long peakKilobytes;  // the largest resident set of the tool and its children
};

struct ToolLimits {
  rlim_t fileSizeLimit = RLIM_INFINITY;
  bool ignoreFileSizeSignal = false;
  mode_t umask = 022;
  // Runs in the child just before the tool starts, once its directory and
  // standard streams are set: to restrict the environment it runs in. false
  // ends the child with status 125.
  std::function<bool()> inChild;
  // Changes to the test's environment: "NAME=value" sets NAME, "NAME" alone
  // removes it.
  std::vector<std::string> environment;
  // TAVIMO_KERNEL for the run; unset (automatic) when absent, whatever the
  // test's own environment holds.
  std::optional<std::string> kernel;
  // What the stand-in for a taken-over decoder does (testing/HostileDecoder.cpp),
  // given to it on descriptor 9.
  std::optional<std::string> hostileAction;
  // The program run instead of the built tavimo (another of its programs).
  std::optional<std::string> program;
};

// A fresh directory that is removed with everything in it at the end.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const;  // sorted
  // Writes contents to name (a path below the directory), making the
  // directories on the way.
  void Put(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

// The tool started in directory, running until Wait().
class RunningTool {
 public:
  RunningTool(const std::string& directory, const std::vector<std::string>& arguments,
              const ToolLimits& limits = {});
  pid_t pid() const { return pid_; }
  ToolRun Wait();

 private:
  ScratchDirectory capture_;  // its standard output and error
  pid_t pid_;
};

ToolRun RunTool(const std::string& directory, const std::vector<std::string>& arguments,
                const ToolLimits& limits = {});
