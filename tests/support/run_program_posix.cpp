/*
 * Starts a program with fork and execve, sends its output to two temporary files and reads these
 * back once it has ended. Argument and environment strings are laid out before the fork, so the
 * child has just its standard streams to set up before execve. An exit code of 127 can also mean
 * that the input could not be opened or the program not started.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace brisvane::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child's environment: the test's own with the options laid over it.
std::vector<std::string> environment_of(const ProgramOptions& options) {
  // Keyed by name, so an option replaces an inherited variable instead of adding a second entry.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
      merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) {
    out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace

fs::path build_program(const std::string& name) {
  return fs::path(BRISVANE_BIN_DIR) / name;
}

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args, const ProgramOptions& options) {
  // Output goes to files, not pipes: a chatty program can never block on a
  // full pipe while the test waits for it.
  char out_template[] = "/tmp/brisvane-run-out-XXXXXX";
  char err_template[] = "/tmp/brisvane-run-err-XXXXXX";
  // mkstemp replaces the X's in place, so the arrays afterwards hold the real paths that slurp and
  // unlink use.
  const int out_fd = ::mkstemp(out_template);
  const int err_fd = ::mkstemp(err_template);
  if (out_fd < 0 || err_fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv holds pointers into argv_text, so argv_text must not change from here until execve; envp
  // depends on env_text in the same way.
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_of(options);
  std::vector<char*> envp;
  for (std::string& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const std::string input = options.input ? options.input->string() : "/dev/null";

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in_fd = ::open(input.c_str(), O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  int status = 0;
  // A signal handled by the test can interrupt waitpid with EINTR; without the repeat, status
  // would be read before the child had ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.out = slurp(out_template);
  run.err = slurp(err_template);
  ::unlink(out_template);
  ::unlink(err_template);
  return run;
}

}  // namespace brisvane::testing
