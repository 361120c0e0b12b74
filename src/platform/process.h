#pragma once
// Facts about the running process.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::platform {

// A variable of the process environment as UTF-8; no value when unset.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);
// The user's home folder.
[[nodiscard]] std::filesystem::path home_directory();
// The per-user data folder under which the application's own folder lies
// when no variable names one: $XDG_DATA_HOME or ~/.local/share on Linux,
// the local application data folder (%LOCALAPPDATA%) on Windows.
[[nodiscard]] std::filesystem::path user_data_directory();
// The running executable's own file.
[[nodiscard]] std::filesystem::path executable_path();
// The process's command line, program path first, as UTF-8.
[[nodiscard]] std::vector<std::string> command_line();
// main's arguments after the program path, as UTF-8. On Windows they are
// read from the wide command line: argv there is in the ANSI code page.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);
// The running process's id.
[[nodiscard]] unsigned long current_process_id();
// Calendar time in the local time zone; thread-safe.
[[nodiscard]] std::tm local_time(std::time_t when);

// Called once at the start of a main, before any thread starts: a write
// past the file-size limit (ulimit -f) then fails as an error (EFBIG), which
// the writer reports, instead of killing the process without a word
// (SIGXFSZ on Linux; nothing to do on Windows). Programs started through the
// platform layer get the default handling back.
void let_oversized_writes_fail();

}  // namespace brisvane::platform
