#pragma once
// Administrator rights: whether the process has them, and starting a new
// copy of a program with them.
//
// Windows: IsUserAnAdmin; ShellExecuteW with the verb "runas" (the UAC
// prompt), the program's arguments quoted by the command-line rules of
// Windows, this process's working folder, a normal window.
//
// Linux: geteuid() == 0; pkexec (/usr/bin/pkexec), which asks polkit for the
// rights and then runs the program as root in pkexec's own process, with the
// arguments exactly as given: nothing goes through a shell. pkexec judges
// the request by its parent, so the call waits while the user answers: until
// pkexec has handed over to the program (true) or ended without doing so
// (false: the user refused, or polkit could not ask). The new copy outlives
// this process. Note that the copy runs as root in pkexec's clean
// environment (PKEXEC_UID names the user who asked).
//
// Threads: any thread; start_elevated() blocks while the user answers.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brisvane::platform {

class Elevation {
 public:
  virtual ~Elevation() = default;

  // Never fails: a failed query answers false.
  [[nodiscard]] virtual bool is_admin() = 0;
  // True when a new process of `program` with `args` runs with the rights.
  // Never throws: every failure answers false.
  [[nodiscard]] virtual bool start_elevated(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) = 0;
};

// The system's own way of asking for the rights.
[[nodiscard]] std::unique_ptr<Elevation> system_elevation();

// How a user runs one command with the rights from a terminal of this
// system, for the texts that tell them.
enum class ElevatedTerminal {
  Sudo,                  // Linux: the command behind sudo
  AdministratorConsole,  // Windows: a console opened with «Запуск от имени администратора»
};
[[nodiscard]] ElevatedTerminal elevated_terminal();

}  // namespace brisvane::platform
