#include "platform/processes.h"

#include "platform/linux/spawner.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

namespace brisvane::platform {

namespace fs = std::filesystem;

namespace {

struct Stat {
  char state = '?';
  ProcessId parent = 0;
  std::string command;                 // the kernel's short name, at most 15 bytes
  std::optional<std::uint64_t> start;  // clock ticks after boot
};

// A file of /proc/<pid>/, whole; no value once the process has gone.
std::optional<std::string> read_proc_file(ProcessId pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The process ended between the open and the read (ESRCH): libstdc++
    // throws from the read whatever the stream's exception mask says.
    return std::nullopt;
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

// /proc/<pid>/stat: "pid (command) state ppid ..."; the command may itself
// hold blanks and parentheses, so it ends at the last ')'.
std::optional<Stat> read_stat(ProcessId pid) {
  const std::optional<std::string> read = read_proc_file(pid, "stat");
  if (!read) {
    return std::nullopt;
  }
  const std::string& text = *read;
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > text.size()) {
    return std::nullopt;
  }
  Stat stat;
  stat.command = text.substr(open + 1, close - open - 1);
  stat.state = text[close + 2];
  const std::size_t parent_at = close + 4;
  std::from_chars(text.data() + parent_at, text.data() + text.size(), stat.parent);
  // The start time is the 22nd field, the 20th after the command.
  std::size_t at = close + 2;
  for (int field = 0; field < 19 && at != std::string::npos; ++field) {
    at = text.find(' ', at);
    at = at == std::string::npos ? at : at + 1;
  }
  if (at != std::string::npos) {
    std::uint64_t start = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), start);
    if (error == std::errc() && end != text.data() + at) {
      stat.start = start;
    }
  }
  return stat;
}

std::optional<ProcessId> pid_of(std::string_view name) {
  ProcessId pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid == 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

std::optional<fs::path> process_image_path(ProcessId pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  std::error_code ec;
  std::string target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec || target.empty()) {
    return std::nullopt;
  }
  // The kernel marks an executable replaced or removed since the start; the
  // path it was started from is what callers compare.
  constexpr std::string_view DELETED = " (deleted)";
  if (target.ends_with(DELETED)) {
    target.resize(target.size() - DELETED.size());
  }
  return fs::path(target);
}

std::optional<std::uint64_t> process_start_time(ProcessId pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  const std::optional<Stat> stat = read_stat(pid);
  return stat ? stat->start : std::nullopt;
}

std::optional<std::vector<std::string>> process_arguments(ProcessId pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  const std::optional<std::string> text = read_proc_file(pid, "cmdline");
  if (!text) {
    return std::nullopt;
  }
  // Each argument ends in a NUL.
  std::vector<std::string> arguments;
  std::size_t from = 0;
  while (from < text->size()) {
    std::size_t end = text->find('\0', from);
    if (end == std::string::npos) {
      end = text->size();
    }
    arguments.emplace_back(*text, from, end - from);
    from = end + 1;
  }
  return arguments;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<ProcessId> pid = pid_of(it->path().filename().native());
    if (!pid) {
      continue;
    }
    const std::optional<Stat> stat = read_stat(*pid);
    if (!stat) {
      continue;  // ended meanwhile
    }
    ProcessEntry entry{*pid, stat->parent, stat->command};
    // The short name is cut at 15 bytes; the executable's own name is not,
    // where the process may be inspected.
    if (const auto image = process_image_path(*pid)) {
      entry.name = image->filename().string();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool process_alive(ProcessId pid) {
  if (pid == 0) {
    return false;
  }
  spawning::reap_detached();
  const std::optional<Stat> stat = read_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

int terminate_process(ProcessId pid) noexcept {
  if (pid == 0) {
    return EINVAL;
  }
  const auto native = static_cast<pid_t>(pid);
  if (spawning::kill_registered(native)) {
    return 0;
  }
  if (::kill(native, SIGKILL) != 0 && errno != ESRCH) {
    return errno;
  }
  return 0;
}

bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (pidfd >= 0) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd entry{static_cast<int>(pidfd), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60'000))));
      if (ready != 0 || left <= 0) {
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        break;
      }
    }
    ::close(static_cast<int>(pidfd));
    return !process_alive(pid);
  }
  while (process_alive(pid)) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brisvane::platform
