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
            for (;;) {
              pause();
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
    kill(saver, signal);
    int status = 0;
    waitpid(saver, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save ended before it could be interrupted";
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"filtered.tif"});
    EXPECT_EQ(ReadFile(dir / "filtered.tif"), "earlier output");
  }
}

}  // namespace
