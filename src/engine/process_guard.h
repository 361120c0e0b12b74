#pragma once
// The job guard: no engine that the application started and adopted
// outlives it, however the application's process ends. The desktop
// application turns it on first thing after the log; the command line does
// not, so that an engine it connects through keeps running after it exits.
//
// How each system keeps the promise is told in platform/process_guard.h.
// The guard's state is the process's own (the system holds it), so these
// are free functions. Failures are logged through "brisvane.guard" and
// answered with false; the application then runs on without the guarantee.
//
// Threads: enable() on the main thread before other threads start engines;
// the rest from any thread.

#include "platform/processes.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace brisvane::process_guard {

using platform::ProcessEntry;
using platform::ProcessId;

// True once the guard is on; a second call changes nothing.
bool enable();
// True when the process is now tied to the application. Before enable()
// false, and nothing is logged.
bool adopt(ProcessId pid);

// Every process of the system as (pid, parent pid, file name); empty when
// the list cannot be read.
[[nodiscard]] std::vector<ProcessEntry> processes();
// The process's executable, or no value for one that is gone or closed to us.
[[nodiscard]] std::optional<std::filesystem::path> image_path(ProcessId pid);

}  // namespace brisvane::process_guard
