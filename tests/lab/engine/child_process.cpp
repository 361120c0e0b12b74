#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brisvane::lab {

void die_with_parent() {
  pid_t parent = getppid();
  // A detached start is meant to outlive its starter, as the engine does.
  // Forked twice, the stand-in's parent may still be the middle process,
  // which leads a session of its own (not the stand-in's) and exits at
  // once: tied to it, the stand-in would die with it.
  if (getsid(parent) == parent && getsid(0) != parent) {
    return;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(1);
  }
}

std::optional<Child> spawn_child(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // v2ray's readv reader (its default on amd64) takes a node's reset for
  // "not readable yet" and waits on; the engine sees a reset at once, and
  // so does v2ray's plain reader.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("V2RAY_BUF_READV=")) {
      environment.emplace_back(*entry);
    }
  }
  environment.emplace_back("V2RAY_BUF_READV=disable");
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    error = std::strerror(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);
    }
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
    }
    // The stand-in's sockets (listeners among them) must not live on in v2ray.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  return Child{pid, pipe_fds[0]};
}

void kill_child(const Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
  }
}

std::optional<int> reap_child(const Child& child) {
  int status = 0;
  pid_t done = waitpid(child.pid, &status, WNOHANG);
  if (done == child.pid || (done < 0 && errno == ECHILD)) {
    return status;
  }
  return std::nullopt;
}

void wait_child(const Child& child) {
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool same_program_running(pid_t pid) {
  auto comm = [](const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      return std::string();
    }
    char name[64] = {};
    if (std::fgets(name, sizeof name, file) == nullptr) {
      name[0] = '\0';
    }
    std::fclose(file);
    return std::string(name);
  };
  std::string theirs = comm("/proc/" + std::to_string(pid) + "/comm");
  return !theirs.empty() && theirs == comm("/proc/self/comm");
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

}  // namespace brisvane::lab
