#pragma once
// Runs a program of the build as a user would, and reads how it ended: the
// exit code, standard output and standard error. The one way tests start
// the executables they check.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::testing {

struct ProgramRun {
  // The exit code; no value when the program was ended by a signal.
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

struct ProgramOptions {
  // Variables set (or, with no value, removed) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::optional<std::filesystem::path> input;  // standard input; none: empty
};

// `name` in the build's bin folder (BRISVANE_BIN_DIR).
[[nodiscard]] std::filesystem::path build_program(const std::string& name);

// Runs `program` with `args` and waits for it. Never goes through a shell:
// arguments arrive exactly as given.
[[nodiscard]] ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const ProgramOptions& options = {});

}  // namespace brisvane::testing
