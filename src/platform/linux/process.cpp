/*
 * Answers questions about the running process and its user from the environment, the password
 * database and /proc. The functions keep no state of their own; the data directory falls back to a
 * folder under the home directory.
 */
#include "platform/process.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace brisvane::platform {

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path user_data_directory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return xdg;
  }
  return home_directory() / ".local" / "share";
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string current;
  for (char c : raw) {
    // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b".
    if (c == '\0') {
      arguments.push_back(std::move(current));
      // A moved-from string holds an unspecified value.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) {
    arguments.push_back(std::move(current));
  }
  return arguments;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie beyond the range's end.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

unsigned long current_process_id() {
  return static_cast<unsigned long>(::getpid());
}

std::tm local_time(std::time_t when) {
  std::tm out{};
  // Fills the caller's own buffer, where localtime shares one between threads.
  localtime_r(&when, &out);
  return out;
}

// With SIGXFSZ ignored, a write beyond the file size limit fails with EFBIG instead of ending the
// process.
void let_oversized_writes_fail() {
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace brisvane::platform
