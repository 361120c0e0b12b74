/*
 * Starts a program with its input piped in, follows its output and sees it to its end. The
 * constructor prepares everything, forks, and feeds the input from the parent while a Drain thread
 * may already be reading the output. running() collects the exit without blocking, wait() repeats
 * it around a poll on the pidfd, and stop() adds the signals. Whichever of them collects the child
 * calls reap(), which sets status_ and folds the drain's text into tail_after_end_. From then on
 * status_ keeps the pid from being used again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace brisvane::lab {

namespace {

// Reads errno on entry, so nothing that could change it may run between the failed call and this
// one.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Gives -1 on failure, which is not treated as an error: wait() then polls nothing and looks at
// the child when its time is up.
int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Writes all of `data`; false when the reader went away.
bool write_all(int fd, const std::string& data) {
  // A pipe may take only part of a write, so the loop goes on from where the last one ended. On
  // false errno is left as write set it, for the caller to read.
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Reads the child's output on its own thread, so a child that prints a lot does not block on a
// full pipe. The mutex guards only tail.
struct ChildProcess::Drain {
  explicit Drain(int fd_in) : fd(fd_in) {
    // Started in the body, when all members are already built, since the thread uses fd, mutex and
    // tail at once.
    thread = std::thread([this] {
      char buffer[4096];
      for (;;) {
        // The lock is not held during the read, so output_tail() need not wait for a quiet child
        // to print something.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        // Zero means that the last write end was closed.
        if (n <= 0) {
          break;
        }
        std::lock_guard lock(mutex);
        tail.append(buffer, static_cast<std::size_t>(n));
        // Cuts from the front so that the newest output remains: 16384 bytes kept and 4096 new
        // ones drop the oldest 4096.
        if (tail.size() > OUTPUT_TAIL_BYTES) {
          tail.erase(0, tail.size() - OUTPUT_TAIL_BYTES);
        }
      }
    });
  }
  // reap() may have joined the thread already. The descriptor is closed only after the join, so
  // the thread never reads from a number that has been reused.
  ~Drain() {
    if (thread.joinable()) {
      thread.join();
    }
    ::close(fd);
  }

  int fd;
  std::thread thread;
  mutable std::mutex mutex;
  std::string tail;
};

ChildProcess::ChildProcess(ChildOptions options) {
  if (options.argv.empty()) {
    throw std::system_error(EINVAL, std::generic_category(), "пустая командная строка");
  }
  int input[2];
  // Close-on-exec keeps the write end out of programs that other threads start meanwhile. A copy
  // held there would stop this child from ever seeing the end of its input.
  if (::pipe2(input, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  // A configuration of a few hundred kilobytes then fits at once, so no
  // child's start waits for another's input to be read.
  (void)::fcntl(input[1], F_SETPIPE_SZ, 1 << 20);
  int output[2] = {-1, -1};
  if (options.output == Output::Drain && ::pipe2(output, O_CLOEXEC) != 0) {
    // close can change errno, and the message should tell why pipe2 failed.
    const int saved = errno;
    ::close(input[0]);
    ::close(input[1]);
    errno = saved;
    fail("pipe2");
  }
  // Stays -1 when the open fails, and the child's output then goes to /dev/null.
  int file = -1;
  if (options.output == Output::File) {
    file = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (std::string& arg : options.argv) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : options.environment) {
      // The "=" must follow directly, so setting PATH replaces "PATH=..." and leaves "PATHEXT=..."
      // alone.
      replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
    }
    if (!replaced) {
      env_texts.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.environment) {
    env_texts.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env_texts is complete, because a growing vector moves its strings
  // and would leave them dangling.
  for (std::string& text : env_texts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const int death_signal = options.death_signal;
  const bool own_group = options.own_group;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    // The signal mask and ignored signals survive execve. A SIGTERM blocked by the parent would
    // stay pending in the child, and stop() would always have to wait for SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &plain, nullptr);
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    // If the parent died between fork and prctl, no death signal will come. A changed parent pid
    // shows that, and the child leaves by itself.
    if (::getppid() != parent) {
      _exit(127);
    }
    if (own_group) {
      ::setpgid(0, 0);
    }
    ::dup2(input[0], 0);
    // Descriptors made by dup2 do not inherit close-on-exec, so 0, 1 and 2 stay open in the new
    // program.
    if (options.output != Output::Inherit) {
      const int out = options.output == Output::Drain ? output[1] : file >= 0 ? file : null_fd;
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Nothing of the parent's (listening sockets above all) stays open in the child.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }

  pid_ = pid;
  pidfd_ = open_pidfd(pid);
  ::close(input[0]);
  if (null_fd >= 0) {
    ::close(null_fd);
  }
  if (file >= 0) {
    ::close(file);
  }
  // The parent's copy of the write end has to go, or the drain would never reach the end of the
  // output and the join in reap() would hang.
  if (options.output == Output::Drain) {
    ::close(output[1]);
    drain_ = std::make_unique<Drain>(output[0]);
  }
  // A child that never reads its input (or has died) must not hold us up.
  (void)::fcntl(input[1], F_SETFL, O_NONBLOCK | O_CLOEXEC);
  if (!write_all(input[1], options.input) && errno == EAGAIN) {
    // More than the pipe holds: write the rest blocking, it is being read.
    (void)::fcntl(input[1], F_SETFL, O_CLOEXEC);
    (void)write_all(input[1], options.input);
  }
  ::close(input[1]);
}

ChildProcess::~ChildProcess() {
  // Comes before the close, since stop() waits on the pidfd.
  stop();
  if (pidfd_ >= 0) {
    ::close(pidfd_);
  }
}

void ChildProcess::reap(int status) {
  status_ = status;
  if (drain_) {
    // Nothing writes to the pipe any more, so the drain is at its end.
    drain_->thread.join();
    tail_after_end_ = drain_->tail;
    drain_.reset();
  }
}

bool ChildProcess::running() {
  // Once reaped, the pid may belong to another process, so it must not be waited for or signalled
  // again.
  if (status_) {
    return false;
  }
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    reap(status);
    return false;
  }
  return true;
}

bool ChildProcess::wait(std::chrono::milliseconds limit) {
  if (!running()) {
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) {
      return !running();
    }
    // The remaining time is cut to whole milliseconds, so 0.4 ms becomes 0. The added 1 makes poll
    // sleep instead of spinning until the deadline. A pidfd turns readable when its process ends.
    pollfd ready{pidfd_, POLLIN, 0};
    const int n = ::poll(&ready, pidfd_ >= 0 ? 1 : 0, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) {
      return !running();
    }
    if (!running()) {
      return true;
    }
  }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // pid_ starts at -1, and kill would take that as every process it may signal.
  if (pid_ <= 0 || !running()) {
    return;
  }
  ::kill(pid_, SIGTERM);
  if (wait(grace)) {
    return;
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait has no limit and only repeats when a signal
  // interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reap(status);
}

std::string ChildProcess::output_tail() const {
  if (!drain_) {
    return tail_after_end_;
  }
  std::lock_guard lock(drain_->mutex);
  return drain_->tail;
}

std::string ChildProcess::status_text() const {
  if (!status_) {
    return "работает";
  }
  // The exit code has a meaning only if no signal ended the child, so this is asked first. A wait
  // status of 9 reads "сигнал 9", one of 256 reads "код 1".
  if (WIFSIGNALED(*status_)) {
    return "сигнал " + std::to_string(WTERMSIG(*status_));
  }
  return "код " + std::to_string(WEXITSTATUS(*status_));
}

std::filesystem::path program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // Without a colon the rest is the last folder, as substr takes npos for the whole length. An
    // empty entry leaves the bare name, which is looked up in the current folder.
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

}  // namespace brisvane::lab
