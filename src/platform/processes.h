#pragma once
// The processes of the system by id: the list, an executable's path,
// whether one still runs, ending one and waiting for its end. Used to find
// and stop engines that an earlier run left behind, and by the guard.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::platform {

using ProcessId = std::uint32_t;

struct ProcessEntry {
  ProcessId pid = 0;
  // An orphan's is init's or a reaper's on Linux, and 0 on Windows (also
  // when a later process took over the gone parent's id).
  ProcessId parent_pid = 0;
  // The executable's file name without its folder ("sing-box").
  std::string name;
};

// Every process of the system; empty when the list cannot be read. Never throws.
[[nodiscard]] std::vector<ProcessEntry> list_processes();

// The full path of the process's executable; no value for a process that is
// gone or cannot be inspected. An executable replaced on disk since the
// process started still gives the path it was started from.
[[nodiscard]] std::optional<std::filesystem::path> process_image_path(ProcessId pid);

// True while the process runs (a process that has exited but was not yet
// reaped by its parent does not count).
[[nodiscard]] bool process_alive(ProcessId pid);

// Ends the process at once (SIGKILL, TerminateProcess). Returns 0, also for
// a process that is already gone, or the OS's error code (no right to end it).
int terminate_process(ProcessId pid) noexcept;

// Until the process has ended or `limit` passed; true when it has ended.
bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit);

}  // namespace brisvane::platform
