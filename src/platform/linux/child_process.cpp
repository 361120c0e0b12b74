#include "platform/child_process.h"

#include "platform/linux/spawner.h"
#include "platform/process_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace brisvane::platform {

namespace {

// A descriptor that notices a process's end (kernels since 5.3); -1 when
// there is none, and waits then look every few milliseconds instead.
int open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
  if (fd < 0) {
    return -1;
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

constexpr int POLL_FALLBACK_MS = 5;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe capture_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "не удалось создать канал");
  }
  // Read without blocking: after the child ends, a grandchild may still
  // hold the pipe open without ever writing.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return {fds[0], fds[1]};
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = 0;
  int pidfd = -1;
  int out = -1;  // read ends of the capture pipes
  int err = -1;
  std::string out_text;
  std::string err_text;
  std::optional<ExitStatus> exit;

  ~State() {
    close_fd(pidfd);
    close_fd(out);
    close_fd(err);
  }

  // One read of whatever the pipe holds; the pipe is closed at its end.
  // False when it held nothing right now (or has ended).
  static bool read_some(int& fd, std::string& into) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = CAPTURE_LIMIT_BYTES - std::min(CAPTURE_LIMIT_BYTES, into.size());
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(fd);
    }
    return false;
  }

  // After the child's end everything it wrote is in the pipes; what a
  // grandchild that holds them open might still write is not waited for.
  void drain() {
    while (out >= 0 && read_some(out, out_text)) {
    }
    while (err >= 0 && read_some(err, err_text)) {
    }
    close_fd(out);
    close_fd(err);
  }
};

void ChildProcess::StateDeleter::operator()(State* state) const noexcept {
  delete state;
}

const std::optional<ExitStatus>& ChildProcess::exit_status() const noexcept {
  return state_->exit;
}

ProcessId ChildProcess::pid() const {
  return static_cast<ProcessId>(state_->pid);
}

std::optional<ExitStatus> ChildProcess::wait_until(Deadline deadline) {
  using Clock = std::chrono::steady_clock;
  State& s = *state_;
  for (;;) {
    if (const auto reaped = spawning::try_reap(s.pid)) {
      s.drain();
      ExitStatus status;
      if (reaped->status && WIFEXITED(*reaped->status)) {
        status.code = WEXITSTATUS(*reaped->status);
      }
      s.exit = status;
      close_fd(s.pidfd);
      return s.exit;
    }
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return std::nullopt;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    if (s.pidfd < 0) {
      timeout_ms = timeout_ms < 0 ? POLL_FALLBACK_MS : std::min(timeout_ms, POLL_FALLBACK_MS);
    }
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {s.pidfd, s.out, s.err}) {
      if (fd >= 0) {
        fds[count++] = pollfd{fd, POLLIN, 0};
      }
    }
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready <= 0) {
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == s.out) {
        State::read_some(s.out, s.out_text);
      } else if (fds[i].fd == s.err) {
        State::read_some(s.err, s.err_text);
      }
    }
  }
}

void ChildProcess::terminate() noexcept {
  // A reaped child is no longer registered, so its pid is never signalled
  // after another process may have taken it.
  if (state_) {
    spawning::kill_registered(state_->pid);
  }
}

const std::string& ChildProcess::output() const {
  return state_->out_text;
}
const std::string& ChildProcess::errors() const {
  return state_->err_text;
}

ChildProcess start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                           StartOptions options) {
  ChildProcess::StateHandle state(new ChildProcess::State());
  Pipe out;
  Pipe err;
  try {
    if (options.output == Output::Capture) {
      out = capture_pipe();
    }
    if (options.errors == Output::Capture) {
      err = capture_pipe();
    }
    spawning::Spawn request;
    request.program = program.string();
    request.args = args;
    request.stdout_fd = out.write_end;
    request.stderr_fd = err.write_end;
    request.tie = true;
    state->pid = spawning::spawn(request);
  } catch (...) {
    for (int* fd : {&out.read_end, &out.write_end, &err.read_end, &err.write_end}) {
      close_fd(*fd);
    }
    throw;
  }
  close_fd(out.write_end);
  close_fd(err.write_end);
  state->out = out.read_end;
  state->err = err.read_end;
  state->pidfd = open_pidfd(state->pid);
  return ChildProcess(std::move(state));
}

ProcessId start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::optional<std::filesystem::path>& errors) {
  spawning::Spawn request;
  request.program = program.string();
  request.args = args;
  request.new_session = true;
  int errors_fd = -1;
  if (errors) {
    errors_fd = ::open(errors->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (errors_fd < 0) {
      throw std::system_error(errno, std::generic_category(), "не удалось открыть " + errors->string());
    }
    request.stderr_fd = errors_fd;
  }
  if (guard_enabled()) {
    request.tie = true;
    request.reaped_by_registry = true;
  } else {
    request.tie = false;
    request.orphan = true;
  }
  try {
    const auto pid = static_cast<ProcessId>(spawning::spawn(request));
    if (errors_fd >= 0) {
      ::close(errors_fd);
    }
    return pid;
  } catch (...) {
    if (errors_fd >= 0) {
      ::close(errors_fd);
    }
    throw;
  }
}

}  // namespace brisvane::platform
