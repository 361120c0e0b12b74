#pragma once
// The guard that keeps engines from outliving the application: however the
// application's process ends (a crash, a kill from a task manager), every
// engine it started and adopted ends with it.
//
// Windows: one kill-on-close job object, held only by the application and
// closed by the system when the process ends; adopting assigns a process to
// it.
//
// Linux: there is no job object, and a process cannot be given a death
// signal after it has started; only the child itself can ask for one, before
// it runs the program. So the guard is decided at birth: every child is
// forked from one thread that lives as long as the process (the parent-death
// signal follows the thread that forked, not the process) and asks for
// SIGKILL on its parent's death before it runs the program, re-checking that
// its parent did not die in between. Scoped children always do this; a
// detached child does it while the guard is on. enable() turns the guard on;
// adopt() checks that the process is one of those children and still runs.
// PR_SET_CHILD_SUBREAPER is not used: it would make the application the
// reaper of its engines' own children, which need reaping then, and kill
// nothing.
//
// Threads: enable() is called once at start-up before other threads start
// engines; adopt() may be called from any thread.

#include "platform/processes.h"

#include <optional>

namespace brisvane::platform {

// Why a step failed, with the OS's error code (GetLastError, errno).
struct GuardFailure {
  enum class Step {
    Create,     // the job could not be made (Linux: the spawning thread)
    Configure,  // its kill-on-close limit could not be set
    Open,       // adopt: the process could not be opened (it is gone)
    Assign,     // adopt: it could not be tied to the application
  };
  Step step = Step::Create;
  int code = 0;
};

// Turns the guard on; a second call changes nothing. No value on success.
[[nodiscard]] std::optional<GuardFailure> enable_guard();
[[nodiscard]] bool guard_enabled();

// Ties the process to the application. Without the guard on, answers
// Assign with code 0: the caller checks guard_enabled() first.
[[nodiscard]] std::optional<GuardFailure> adopt_process(ProcessId pid);

}  // namespace brisvane::platform
