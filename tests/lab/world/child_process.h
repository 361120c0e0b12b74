#pragma once
// A child process for the lab's Linux-only tools: started with fork and
// exec, with standard input fed from a text, its output drained by a thread
// of its own (and its tail kept), never outliving the thread that started
// it (PR_SET_PDEATHSIG), and stopped with SIGTERM, then SIGKILL after a
// grace time. Waits are on the process itself (a pidfd), never sleeps.
//
// Threads: one thread owns a child and makes every call; it must live as
// long as the child, since the death signal follows the thread that forked.

#include <sys/types.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::lab {

enum class Output {
  Drain,    // read and keep the last OUTPUT_TAIL_BYTES
  Inherit,  // the parent's own standard output and error
  File,     // appended to ChildOptions::output_file
};

inline constexpr std::size_t OUTPUT_TAIL_BYTES = 16 * 1024;

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string input;              // written to standard input, which is then closed
  Output output = Output::Drain;
  std::filesystem::path output_file;                             // Output::File
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of the parent's
  int death_signal = SIGKILL;                                    // sent when the starting thread ends
  // A process group of its own, led by the child: what a shell makes of a
  // foreground job, so that a test can signal it as the terminal does.
  bool own_group = false;
};

class ChildProcess {
 public:
  // Throws std::system_error when the process cannot be made; a program
  // that cannot be executed shows as a child that exits with 127.
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();  // stop() with the default grace
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether it still runs; reaps it when it has ended.
  [[nodiscard]] bool running();
  // Waits up to `limit` for it to end; true when it has.
  bool wait(std::chrono::milliseconds limit);
  // SIGTERM, up to `grace` for it to end, then SIGKILL and a wait. Returns
  // once it is reaped; repeated calls do nothing.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // The wait status once it has ended (see waitpid), none before.
  [[nodiscard]] std::optional<int> status() const { return status_; }
  // The last OUTPUT_TAIL_BYTES of its output (Output::Drain); complete once
  // it has ended.
  [[nodiscard]] std::string output_tail() const;
  // "код N" or "сигнал N", for messages.
  [[nodiscard]] std::string status_text() const;

 private:
  void reap(int status);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  struct Drain;
  std::unique_ptr<Drain> drain_;
  std::string tail_after_end_;
};

// The executable of that name in a folder of PATH, or an empty path.
[[nodiscard]] std::filesystem::path program_on_path(const std::string& name);

}  // namespace brisvane::lab
