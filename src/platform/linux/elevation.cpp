// Elevation on Linux: the effective user, and pkexec as the way to the rights.

#include "platform/linux/elevation.h"

#include "platform/linux/spawner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

namespace brisvane::platform {

namespace {

// How often a waiting start looks whether the launcher has handed over.
constexpr std::chrono::milliseconds HAND_OVER_POLL{20};

// pkexec's own failures: the user refused (126), no rights could be asked for (127).
bool launcher_failed(int status) {
  if (WIFSIGNALED(status)) {
    return true;
  }
  const int code = WEXITSTATUS(status);
  return code == 126 || code == 127;
}

std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LauncherElevation final : public Elevation {
 public:
  explicit LauncherElevation(std::filesystem::path launcher) : launcher_(std::move(launcher)) {}

  [[nodiscard]] bool is_admin() override { return ::geteuid() == 0; }

  [[nodiscard]] bool start_elevated(const std::filesystem::path& program,
                                    const std::vector<std::string>& args) override {
    spawning::Spawn request = through_launcher(program, args);
    // Not tied: the new copy must outlive this process. A direct child, not
    // an orphan, since pkexec refuses a request whose parent is gone.
    request.tie = false;
    request.new_session = true;
    pid_t pid = -1;
    try {
      pid = spawning::spawn(request);
    } catch (const std::exception&) {
      return false;
    }
    // Once the launcher runs the program, the process's command line is the
    // program's own.
    std::string wanted;
    for (const std::string& arg : request.args) {
      wanted += arg;
      wanted.push_back('\0');
    }
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended < 0 && errno == EINTR) {
        continue;
      }
      if (ended == pid) {
        // Ended before we saw it hand over: the program ran and ended at
        // once, unless the launcher says it failed itself.
        return !launcher_failed(status);
      }
      if (ended < 0) {
        return false;  // reaped by someone else: no way to tell
      }
      if (command_line_of(pid) == wanted) {
        return true;
      }
      std::this_thread::sleep_for(HAND_OVER_POLL);
    }
  }

  [[nodiscard]] std::optional<int> run_elevated(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) override {
    spawning::Spawn request = through_launcher(program, args);
    // Waited for here, and kept in this session and on this terminal: its
    // messages are the command's, and pkexec's text agent asks there.
    request.tie = false;
    request.same_group = true;
    request.stdout_fd = STDOUT_FILENO;
    request.stderr_fd = STDERR_FILENO;
    pid_t pid = -1;
    try {
      pid = spawning::spawn(request);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    int status = 0;
    for (;;) {
      const pid_t ended = ::waitpid(pid, &status, 0);
      if (ended == pid) {
        break;
      }
      if (ended < 0 && errno != EINTR) {
        return std::nullopt;  // reaped by someone else: no way to tell
      }
    }
    if (launcher_failed(status)) {
      return std::nullopt;
    }
    return WEXITSTATUS(status);
  }

 private:
  // The launcher running `program` with `args`, exactly as given.
  [[nodiscard]] spawning::Spawn through_launcher(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) const {
    spawning::Spawn request;
    request.program = launcher_.string();
    request.args.push_back(program.string());
    request.args.insert(request.args.end(), args.begin(), args.end());
    return request;
  }

  std::filesystem::path launcher_;
};

}  // namespace

std::unique_ptr<Elevation> launcher_elevation(std::filesystem::path launcher) {
  return std::make_unique<LauncherElevation>(std::move(launcher));
}

std::unique_ptr<Elevation> system_elevation() {
  return launcher_elevation(PKEXEC_PATH);
}

ElevatedTerminal elevated_terminal() {
  return ElevatedTerminal::Sudo;
}

}  // namespace brisvane::platform
