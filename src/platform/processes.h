#pragma once
// The processes of the system by id: the list, an executable's path, when
// one started and what it was started with, whether one still runs, ending
// one and waiting for its end. Used to find and stop engines that an
// earlier run left behind, and by the guard.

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

// When the process started, as a number that stays the same for its whole
// life and that a later process given the same id does not repeat (Linux:
// clock ticks since boot; Windows: the creation time in 100 ns units since
// 1601). Readable for any user's process; no value for one that is gone.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(ProcessId pid);

// The arguments the process was started with, the program as it was named
// first. Readable for any user's process (Linux: /proc/PID/cmdline;
// Windows: with the limited query right), unlike the image path on Linux.
// No value for a process that is gone or cannot be inspected; an empty
// list for one without a command line (a kernel thread, a zombie).
[[nodiscard]] std::optional<std::vector<std::string>> process_arguments(ProcessId pid);

// True while the process runs (a process that has exited but was not yet
// reaped by its parent does not count).
[[nodiscard]] bool process_alive(ProcessId pid);

// Ends the process at once (SIGKILL, TerminateProcess). Returns 0, also for
// a process that is already gone, or the OS's error code (no right to end it).
int terminate_process(ProcessId pid) noexcept;

// Until the process has ended or `limit` passed; true when it has ended.
bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit);

}  // namespace brisvane::platform
