#pragma once
// Inside the Linux platform layer only: the one thread that forks every
// child, and the registry of the children that the application has tied to
// itself and must reap.
//
// Every fork happens on one thread that lives as long as the process,
// because the parent-death signal a child asks for fires when the thread
// that forked it ends, not the process. A pid is reaped only under the
// registry's lock, and a registered child is only signalled under it, so a
// signal can never reach another process that took over a reaped pid.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brisvane::platform::spawning {

struct Spawn {
  std::string program;
  std::vector<std::string> args;  // after the program's own name
  int stdout_fd = -1;             // -1: the null device
  int stderr_fd = -1;
  // The child gets SIGKILL when the application ends, and is registered.
  bool tie = true;
  // Reaped by the registry (a detached child, no handle) rather than by a handle.
  bool reaped_by_registry = false;
  // A session of its own: no hang-up or interrupt from the application's terminal.
  bool new_session = false;
  // Stays in the application's process group (without a new session): a
  // program that asks on the terminal must be in its foreground group.
  bool same_group = false;
  // Forked twice, so that init adopts and reaps it; it outlives the
  // application. Only without `tie`.
  bool orphan = false;
};

// Forks and runs the program on the spawning thread; the pid of the program.
// Throws std::system_error (a failed exec included: the child reports its
// errno before it exits).
[[nodiscard]] pid_t spawn(const Spawn& request);

// Starts the spawning thread unless it runs; 0 or the error code.
[[nodiscard]] int ensure_spawner() noexcept;

// What waitpid said of a registered child that has ended: its status, or no
// status when it was reaped elsewhere (SIGCHLD ignored by someone).
struct Reaped {
  std::optional<int> status;
};
// Reaps the child if it has ended, and forgets it.
[[nodiscard]] std::optional<Reaped> try_reap(pid_t pid) noexcept;
// Reaps every registry-reaped child that has ended.
void reap_detached() noexcept;

// SIGKILL for a registered child; false when `pid` is not registered (gone
// and reaped, or never ours), in which case nothing is sent.
bool kill_registered(pid_t pid) noexcept;
[[nodiscard]] bool is_registered(pid_t pid) noexcept;

}  // namespace brisvane::platform::spawning
