/*
 * Runs a program in a forked child and collects its exit status, printed text and peak memory. The
 * RunningTool constructor prepares arguments, environment and action file before it forks, and the
 * child sends its output to files in a scratch directory. Wait() reaps the child and reads those
 * files back, so it is called once, while the RunningTool still exists: its destruction removes
 * them. RunTool does both in one step.
 */
#include "ToolRun.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Where the stand-in decoder (HostileDecoder.cpp) reads its action from.
constexpr int kHostileActionDescriptor = 9;

RunningTool::RunningTool(const std::string& directory, const std::vector<std::string>& arguments,
                         const ToolLimits& limits) {
  const std::string outPath = capture_ / "out";
  const std::string errPath = capture_ / "err";
  std::vector<std::string> words = {limits.program.value_or(TAVIMO_PATH)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These pointers, like envp's below, lead into the strings of their vectors, which must not
  // change from here to the execve.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // Made before the fork: the child of a process with threads may only
  // make async-signal-safe calls.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable; ++variable) {
    if (std::string(*variable).rfind("TAVIMO_KERNEL=", 0) != 0) {
      variables.push_back(*variable);
    }
  }
  if (limits.kernel) {
    variables.push_back("TAVIMO_KERNEL=" + *limits.kernel);
  }
  // Applied after the kernel choice, so a TAVIMO_KERNEL entry here wins over it. For "A=1" the
  // name is "A": an inherited "A=0" goes, "AB=0" stays, and "A=1" is added. "A" alone only
  // removes, while "A=" sets an empty value.
  for (const std::string& change : limits.environment) {
    const std::string name = change.substr(0, change.find('='));
    variables.erase(std::remove_if(variables.begin(), variables.end(),
                                   [&](const std::string& variable) {
                                     return variable.compare(0, name.size() + 1, name + "=") == 0;
                                   }),
                    variables.end());
    if (change.size() > name.size()) {
      variables.push_back(change);
    }
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  const std::string actionPath = capture_ / "action";
  if (limits.hostileAction) {
    WriteFile(actionPath, *limits.hostileAction);
  }
  const int action = limits.hostileAction ? open(actionPath.c_str(), O_RDONLY | O_CLOEXEC) : -1;

  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Opened before the chdir below, so that a relative TMPDIR still leads to the capture
    // directory.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int nothing = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || nothing < 0 || chdir(directory.c_str()) != 0) {
      _exit(125);
    }
    dup2(nothing, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (action >= 0) {
      dup2(action, kHostileActionDescriptor);
    }
    umask(limits.umask);
    // The limit holds for the captured output too, as that goes to files. With SIGXFSZ ignored,
    // which lasts through execve, a write past the limit fails instead of ending the tool.
    const rlimit fileSize{limits.fileSizeLimit, limits.fileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &fileSize);
    std::signal(SIGXFSZ, limits.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
    if (limits.inChild && !limits.inChild()) {
      _exit(125);
    }
    // Returns only on failure. _exit skips the exit handlers and the buffered output that the
    // child inherited from the test.
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  if (action >= 0) {
    close(action);
  }
}

ToolRun RunningTool::Wait() {
  int wait = 0;
  rusage usage{};
  wait4(pid_, &wait, 0, &usage);
  // A tool ended by signal 9 gives 137.
  const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  return {status, ReadFile(capture_ / "out"), ReadFile(capture_ / "err"), usage.ru_maxrss};
}

ToolRun RunTool(const std::string& directory, const std::vector<std::string>& arguments,
                const ToolLimits& limits) {
  return RunningTool(directory, arguments, limits).Wait();
}

ScratchDirectory::ScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavimo-test-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot create a scratch directory");
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Given an error_code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDirectory::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void ScratchDirectory::Put(const std::string& name, const std::string& contents) const {
  std::filesystem::create_directories(std::filesystem::path(*this / name).parent_path());
  WriteFile(*this / name, contents);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}
