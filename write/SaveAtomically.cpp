#include "SaveAtomically.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <climits>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signals that end a run from outside; while the temporary has a name
// their handler removes it first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary's name while it has one, for the handler (which may only
// read plain memory).
char namedTemporary[PATH_MAX + 8];
volatile sig_atomic_t temporaryHasName = 0;

void RemoveTemporaryAndEnd(int signal) {
  if (temporaryHasName) {
    unlink(namedTemporary);
  }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void InstallRemovalHandlers() {
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndEnd;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndingSignals) {
    sigaddset(&action.sa_mask, signal);
  }
  for (int signal : kEndingSignals) {
    struct sigaction previous {};
    // A signal the caller ignores stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

// Holds the ending signals back while a name is made, recorded, renamed or
// removed, so that the handler never sees the record and the file disagree.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kEndingSignals) {
      sigaddset(&held, signal);
    }
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Call with the ending signals held.
void RecordName(const std::string& name) {
  if (name.size() < sizeof namedTemporary) {
    name.copy(namedTemporary, name.size());
    namedTemporary[name.size()] = '\0';
    temporaryHasName = 1;
  }
}

void ForgetName() { temporaryHasName = 0; }

// The mode open() would give a new file: 0666 less the umask.
mode_t PlainFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Fills stream and makes it durable, with the mode of a new file set before
// the fsync so that a crash cannot leave it with the temporary's 0600; returns
// 0, the errno of the first failure, or kContentsFailed. The stream stays
// open.
int WriteDurably(const WriteContents& write, std::FILE* stream) {
  errno = 0;
  int error = write(stream);
  if (error == 0 && std::fflush(stream) != 0) {
    error = errno != 0 ? errno : EIO;
  }
  if (error == 0 && fchmod(fileno(stream), PlainFileMode()) != 0) {
    error = errno;
  }
  if (error == 0 && fsync(fileno(stream)) != 0) {
    error = errno;
  }
  return error;
}

std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// An unnamed file in directory (O_TMPFILE) vanishes by itself if the
// process dies before it is linked in. Returns -1 where the file system
// lacks it, or where there is no /proc to link it through.
int OpenUnnamedFile(const std::string& directory) {
  if (access("/proc/self/fd", X_OK) != 0) {
    return -1;
  }
  return open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// Gives the unnamed file a new name of the form path.XXXXXX.
bool LinkUnnamedFile(int descriptor, const std::string& path, std::string* name) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return false;
    }
    *name = path + ".";
    for (unsigned char byte : random) {
      *name += kLetters[byte % (sizeof kLetters - 1)];
    }
    const EndingSignalsHeld held;
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) {
      RecordName(*name);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

void RemoveNamed(const std::string& name) {
  if (!name.empty()) {
    const EndingSignalsHeld held;
    unlink(name.c_str());
    ForgetName();
  }
}

}  // namespace

bool SaveAtomically(const char* path, const WriteContents& write, Temporary temporary,
                    const std::function<bool()>& beforeLine) {
  const auto lineMayCome = [&beforeLine] { return !beforeLine || beforeLine(); };
  InstallRemovalHandlers();
  const std::string directory = DirectoryOf(path);
  std::string name;  // the temporary's name, once it has one
  int descriptor = temporary == Temporary::Unnamed ? OpenUnnamedFile(directory) : -1;
  const bool unnamed = descriptor >= 0;
  if (!unnamed) {
    std::string pattern = std::string(path) + ".XXXXXX";
    const EndingSignalsHeld held;
    descriptor = mkostemp(&pattern[0], O_CLOEXEC);
    if (descriptor >= 0) {
      name = pattern;
      RecordName(name);
    }
  }
  // The stream's own buffer is a page (glibc gives a buffer of the size
  // asked for only with the memory); the TIFF writer gathers its writes into
  // larger blocks itself.
  std::FILE* stream = descriptor >= 0 ? fdopen(descriptor, "w+b") : nullptr;
  if (!stream) {
    const int error = errno;
    if (descriptor >= 0) {
      close(descriptor);
    }
    RemoveNamed(name);
    if (lineMayCome()) {
      std::printf("Cannot write \"%s\": cannot create a temporary file beside it (%s).\n", path,
                  std::strerror(error));
    }
    return false;
  }

  int error = WriteDurably(write, stream);
  if (error == 0 && unnamed && !LinkUnnamedFile(descriptor, path, &name)) {
    error = errno != 0 ? errno : EIO;
    name.clear();
  }
  if (std::fclose(stream) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0) {
    const EndingSignalsHeld held;
    if (std::rename(name.c_str(), path) == 0) {
      ForgetName();
    } else {
      error = errno;
    }
  }
  if (error != 0) {
    RemoveNamed(name);
    if (error != kContentsRefused && lineMayCome()) {
      std::printf("Cannot write \"%s\": %s.\n", path,
                  error == kContentsFailed ? "the image library could not encode it"
                                           : std::strerror(error));
    }
    return false;
  }
  // Makes the rename itself durable; the new file is complete either way.
  const int directoryDescriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryDescriptor >= 0) {
    fsync(directoryDescriptor);
    close(directoryDescriptor);
  }
  return true;
}
