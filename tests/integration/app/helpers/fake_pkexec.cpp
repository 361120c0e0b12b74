// A stand-in for pkexec in the elevation tests: "brisvane-fake-pkexec
// PROGRAM ARGS..." runs PROGRAM with ARGS in its own process, as pkexec does
// once the rights are granted. With BRISVANE_FAKE_PKEXEC_EXIT set it ends
// with that code instead, as pkexec does when the user refuses (126) or no
// rights can be asked for (127). Linux-only test tool.

#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (const char* code = std::getenv("BRISVANE_FAKE_PKEXEC_EXIT"); code != nullptr) {
    return std::atoi(code);
  }
  if (argc < 2) {
    return 127;
  }
  ::execv(argv[1], argv + 1);
  return 127;
}
