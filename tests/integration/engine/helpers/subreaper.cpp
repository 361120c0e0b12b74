// brisvane-subreaper: a reaper of orphans, as systemd --user is one in a
// user's session. It marks itself PR_SET_CHILD_SUBREAPER, starts
//
//   brisvane-subreaper PROGRAM ARGS...
//
// PROGRAM as an orphan (forked twice, the middle process gone at once, as a
// detached engine is started), so that the orphan is handed to it rather
// than to init, and then lives on, reaping what it is handed, until it is
// killed. Linux only.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: brisvane-subreaper PROGRAM ARGS...\n", stderr);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    std::perror("fork");
    return 1;
  }
  if (middle == 0) {
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
      ::execv(argv[1], argv + 1);
      ::_exit(127);
    }
    ::_exit(program > 0 ? 0 : 1);
  }
  // Orphans may be handed over at any time: none to wait for now is no end.
  for (;;) {
    int status = 0;
    if (::wait(&status) < 0 && errno == ECHILD) {
      ::usleep(20'000);
    }
  }
}
