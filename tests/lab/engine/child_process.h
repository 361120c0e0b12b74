#pragma once
// Process ties of the stand-in (Linux only, as the lab is): it dies with its
// parent, and so does the v2ray child it starts.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brisvane::lab {

// PR_SET_PDEATHSIG with SIGKILL, then exits at once if the parent is already
// gone (it may have died before the call).
void die_with_parent();

// A child whose standard output and error arrive on `output_fd`. It gets
// SIGKILL when the thread that started it ends, so start children from the
// main thread only. Everything else of the parent's environment passes
// through (the lab's SSL_CERT_FILE among it).
struct Child {
  pid_t pid = -1;
  int output_fd = -1;
};

[[nodiscard]] std::optional<Child> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                               std::string& error);
void kill_child(const Child& child);
// The exit status once the child has ended, without blocking.
[[nodiscard]] std::optional<int> reap_child(const Child& child);
void wait_child(const Child& child);

// Whether a process of that id runs this same program (by its command name).
[[nodiscard]] bool same_program_running(pid_t pid);

// The first executable of that name on PATH.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name);

}  // namespace brisvane::lab
