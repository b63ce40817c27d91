#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SaveAtomically.h"
#include "ToolRun.h"

namespace {

bool HasNamedTemporary(const ScratchDirectory& dir) {
  for (const std::string& name : dir.Names()) {
    if (name.rfind("filtered.tif.", 0) == 0) {
      return true;
    }
  }
  return false;
}

TEST(SaveAtomically, RemovesANamedTemporaryWhenTheRunIsEnded) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ScratchDirectory dir;
    WriteFile(dir / "filtered.tif", "earlier output");
    const pid_t saver = fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      const std::string path = dir / "filtered.tif";
      // A writer that never finishes, so the signal always comes mid-save
      // however slow or loaded the machine.
      SaveAtomically(
          path.c_str(),
          [](std::FILE* stream) {
            std::fputs("part of a file", stream);
            std::fflush(stream);
            // Short sleeps rather than pause(): qemu-user does not deliver
            // a signal to a guest blocked in pause() on aarch64.
            for (;;) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 0;
          },
          Temporary::Named);
      _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!HasNamedTemporary(dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // qemu-user can lose a signal that comes while the guest holds it back
    // (as the save does while it names its temporary), so it is sent again
    // until the saver ends; the saver never ends by itself.
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      kill(saver, signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended = waitpid(saver, &status, WNOHANG) == saver;
    }
    if (!ended) {
      kill(saver, SIGKILL);
      waitpid(saver, &status, 0);
    }
    ASSERT_TRUE(ended) << "the saver did not end on the signal";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"filtered.tif"});
    EXPECT_EQ(ReadFile(dir / "filtered.tif"), "earlier output");
  }
}

}  // namespace
