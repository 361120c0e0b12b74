#pragma once
// Starting programs: the engine's runs, checks and version queries.
//
// A program is started from its path with its arguments exactly as given,
// never through a shell and never looked up on the search path; standard
// input is the null device, standard output and error are discarded or
// captured. The child inherits the environment.
//
// Two lifetimes:
// - Scoped: the caller holds a ChildProcess, waits for it and may end it.
//   Such a child dies with the application however the application ends
//   (Linux: a parent-death signal; Windows: the kill-on-close job once the
//   guard is on). The handle's destructor ends and reaps a child that still
//   runs, so a scoped child never outlives its handle.
// - Detached (start_detached): the working engine. It outlives the call that
//   started it and the terminal or console of the application; only its pid
//   is returned. While the guard (process_guard.h) is on, it still dies with
//   the application; without the guard it outlives the application.
//
// Failures to start throw std::system_error with the OS's code.

#include "platform/processes.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::platform {

enum class Output { Discard, Capture };

struct StartOptions {
  Output output = Output::Discard;  // standard output
  Output errors = Output::Discard;  // standard error
};

// Captured output is kept up to this many bytes per stream; the rest is
// read and dropped, so a chatty child can neither block nor fill memory.
inline constexpr std::size_t CAPTURE_LIMIT_BYTES = std::size_t{1} << 20;

struct ExitStatus {
  // The exit code; no value when the process was ended by a signal.
  std::optional<int> code;
};

// Threads: wait() is called by one thread at a time; terminate() and pid()
// may be called from any thread, also while another waits.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends the child if it still runs and waits for it.
  ~ChildProcess();

  [[nodiscard]] ProcessId pid() const;

  // Until the child has exited, reading captured output meanwhile; no value
  // when `limit` passed first. After an exit, every call answers the same.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Ends the child at once (SIGKILL, TerminateProcess). A child that has
  // already exited is left alone; failures are ignored.
  void terminate() noexcept;

  // What the child wrote, once wait() has answered an exit.
  [[nodiscard]] const std::string& output() const;
  [[nodiscard]] const std::string& errors() const;

  // Each system's own, and so is freeing it.
  struct State;
  struct StateDeleter {
    void operator()(State* state) const noexcept;
  };
  using StateHandle = std::unique_ptr<State, StateDeleter>;
  explicit ChildProcess(StateHandle state);

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Each system's own: the exit wait() answered, once the child has exited.
  [[nodiscard]] const std::optional<ExitStatus>& exit_status() const noexcept;
  // Each system's own: waits for the child's end, reading captured output
  // meanwhile, until `deadline` (none: as long as it takes).
  std::optional<ExitStatus> wait_until(Deadline deadline);
  // Ends and reaps a child that may still run, before the handle lets go of it.
  void end() noexcept;

  StateHandle state_;
};

[[nodiscard]] ChildProcess start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         StartOptions options = {});

// Starts the program detached, its output discarded, and returns its pid.
// Its standard error is discarded too, or appended to `errors` where given
// (a file made readable by the user only): what a program says as it fails
// to start is told nowhere else.
[[nodiscard]] ProcessId start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const std::optional<std::filesystem::path>& errors = std::nullopt);

}  // namespace brisvane::platform
