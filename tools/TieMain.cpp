// tavimo-many-tie PID COMMAND...: runs COMMAND in its place, killed when
// PID, the process that started it, ends (TiedCommand.h). A program of its
// own, linked with nothing but the C library, because tavimo-many starts
// it several times for each file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "TiedCommand.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  const long long parent = argc > 2 ? std::strtoll(argv[1], &end, 10) : 0;
  if (argc < 3 || end == argv[1] || *end != '\0' || parent <= 1 || parent > INT32_MAX) {
    std::fprintf(stderr, "Usage: tavimo-many-tie PID COMMAND...\n");
    return 2;
  }
  return RunTiedToParent(static_cast<pid_t>(parent), argv + 2);
}
