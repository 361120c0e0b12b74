#include "platform/linux/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace brisvane::platform::spawning {

namespace {

// What a child (or the middle process of a double fork) tells the spawning
// thread through the report pipe before it runs the program.
struct Report {
  enum Kind : int { ExecFailed = 1, Pid = 2 };
  int kind = 0;
  int value = 0;
};

// Everything the child needs, prepared before the fork: after it, only
// async-signal-safe calls are allowed.
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int report_fd = -1;
  pid_t parent = 0;
  bool tie = false;
  bool new_session = false;
  bool same_group = false;
};

void send(int fd, Report report) noexcept {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// Runs in the child. Moves the wanted descriptors to 0, 1, 2, closes every
// other one (an inherited listening socket would outlive the application in
// a detached engine), restores default signal handling and runs the program.
[[noreturn]] void become_program(const Plan& plan) noexcept {
  if (plan.tie) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      send(plan.report_fd, {Report::ExecFailed, errno});
      ::_exit(127);
    }
    // The parent may have died before the signal was asked for.
    if (::getppid() != plan.parent) {
      ::_exit(127);
    }
  }
  if (plan.new_session) {
    ::setsid();
  } else if (!plan.same_group) {
    // A process group of its own: the terminal's Ctrl-C is the
    // application's, which stops its engines itself. An engine the signal
    // ended by itself would look like one that failed, and its nodes dead.
    ::setpgid(0, 0);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &standard, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and reserved ones
  }
  // First above 2, so that no source is overwritten by another's dup2.
  const int in = ::fcntl(plan.in_fd, F_DUPFD_CLOEXEC, 10);
  const int out = ::fcntl(plan.out_fd, F_DUPFD_CLOEXEC, 10);
  const int err = ::fcntl(plan.err_fd, F_DUPFD_CLOEXEC, 10);
  const int report = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, 10);
  if (in < 0 || out < 0 || err < 0 || report < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
      ::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
    send(report >= 0 ? report : plan.report_fd, {Report::ExecFailed, errno});
    ::_exit(127);
  }
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) {
      ::close(fd);
    }
  }
  ::execve(plan.program, plan.argv, environ);
  send(3, {Report::ExecFailed, errno});
  ::_exit(127);
}

struct Child {
  bool reaped_by_registry = false;
};

struct Registry {
  std::mutex mutex;
  std::map<pid_t, Child> children;
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: children may be reaped during exit
  return *instance;
}

[[noreturn]] void fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Reads the reports until every writer has closed its end (the program ran,
// or the child ended).
void read_reports(int fd, pid_t& pid, int& error) {
  for (;;) {
    Report report;
    const ssize_t n = ::read(fd, &report, sizeof report);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof report)) {
      return;
    }
    if (report.kind == Report::ExecFailed && error == 0) {
      error = report.value != 0 ? report.value : EINVAL;
    } else if (report.kind == Report::Pid) {
      if (report.value > 0) {
        pid = report.value;
      } else if (error == 0) {
        error = -report.value;
      }
    }
  }
}

void wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t fork_program(const Spawn& request) {
  std::vector<std::string> argv_text{request.program};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    fail(errno, "не удалось открыть /dev/null");
  }
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(null_fd);
    fail(saved, "не удалось создать канал");
  }
  Plan plan;
  plan.program = request.program.c_str();
  plan.argv = argv.data();
  plan.in_fd = null_fd;
  plan.out_fd = request.stdout_fd >= 0 ? request.stdout_fd : null_fd;
  plan.err_fd = request.stderr_fd >= 0 ? request.stderr_fd : null_fd;
  plan.report_fd = report_pipe[1];
  plan.parent = ::getpid();
  plan.tie = request.tie;
  plan.new_session = request.new_session;
  plan.same_group = request.same_group;

  const pid_t forked = ::fork();
  if (forked == 0) {
    if (request.orphan) {
      // The middle process: a session of its own, then the program as its
      // child, then away, so that init adopts the program.
      ::setsid();
      const pid_t program = ::fork();
      if (program == 0) {
        become_program(plan);
      }
      send(plan.report_fd, {Report::Pid, program > 0 ? static_cast<int>(program) : -errno});
      ::_exit(0);
    }
    become_program(plan);
  }
  const int fork_error = errno;
  ::close(report_pipe[1]);
  ::close(null_fd);
  if (forked < 0) {
    ::close(report_pipe[0]);
    fail(fork_error, "не удалось запустить " + request.program);
  }
  if (request.tie) {
    // Nobody else knows the pid yet, so nothing can have reaped it.
    const std::lock_guard lock(registry().mutex);
    registry().children[forked] = Child{request.reaped_by_registry};
  }
  pid_t pid = request.orphan ? 0 : forked;
  int error = 0;
  read_reports(report_pipe[0], pid, error);
  ::close(report_pipe[0]);
  if (request.orphan) {
    wait_blocking(forked);
    if (error == 0 && pid <= 0) {
      error = ECHILD;
    }
  }
  if (error != 0) {
    if (request.tie) {
      const std::lock_guard relock(registry().mutex);
      registry().children.erase(forked);
      wait_blocking(forked);
    } else if (!request.orphan) {
      wait_blocking(forked);
    }
    fail(error, "не удалось запустить " + request.program);
  }
  return pid;
}

struct Job {
  const Spawn* request = nullptr;
  pid_t pid = -1;
  std::exception_ptr failure;
  bool done = false;
};

struct Spawner {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::deque<Job*> queue;
  bool running = false;
};

Spawner& spawner() {
  static auto* instance = new Spawner;  // the thread uses it until the process ends
  return *instance;
}

void serve(Spawner& state) {
  // No signal handler ever runs on this thread, and children start from an
  // empty mask anyway.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.wake.wait(lock, [&] { return !state.queue.empty(); });
    Job* job = state.queue.front();
    state.queue.pop_front();
    lock.unlock();
    try {
      job->pid = fork_program(*job->request);
    } catch (...) {
      job->failure = std::current_exception();
    }
    reap_detached();
    lock.lock();
    job->done = true;
    state.finished.notify_all();
  }
}

}  // namespace

int ensure_spawner() noexcept {
  Spawner& state = spawner();
  const std::lock_guard lock(state.mutex);
  if (state.running) {
    return 0;
  }
  try {
    // Never joined: it must live exactly as long as the process.
    std::thread([&state] { serve(state); }).detach();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  state.running = true;
  return 0;
}

pid_t spawn(const Spawn& request) {
  if (const int error = ensure_spawner(); error != 0) {
    fail(error, "не удалось запустить поток запуска процессов");
  }
  Spawner& state = spawner();
  Job job;
  job.request = &request;
  std::unique_lock lock(state.mutex);
  state.queue.push_back(&job);
  state.wake.notify_one();
  state.finished.wait(lock, [&] { return job.done; });
  if (job.failure) {
    std::rethrow_exception(job.failure);
  }
  return job.pid;
}

std::optional<Reaped> try_reap(pid_t pid) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) {
    return std::nullopt;
  }
  state.children.erase(pid);
  if (result < 0) {
    return Reaped{};  // ECHILD: somebody else reaped it
  }
  return Reaped{status};
}

void reap_detached() noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  for (auto it = state.children.begin(); it != state.children.end();) {
    if (!it->second.reaped_by_registry) {
      ++it;
      continue;
    }
    int status = 0;
    const pid_t result = ::waitpid(it->first, &status, WNOHANG);
    it = result != 0 && !(result < 0 && errno == EINTR) ? state.children.erase(it) : std::next(it);
  }
}

bool kill_registered(pid_t pid) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  if (!state.children.contains(pid)) {
    return false;
  }
  ::kill(pid, SIGKILL);
  return true;
}

bool is_registered(pid_t pid) noexcept {
  Registry& state = registry();
  const std::lock_guard lock(state.mutex);
  return state.children.contains(pid);
}

}  // namespace brisvane::platform::spawning
