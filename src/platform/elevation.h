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
// run_elevated() (Linux only) runs a program with the rights and waits for
// it: the small part of `brisvane setup --tun` that installs the engine's
// copy for TUN (tun_rights.h). pkexec then stays in this process's session,
// so that without a graphical agent it asks on this terminal.
//
// Threads: any thread; start_elevated() and run_elevated() block while the
// user answers.

#include <filesystem>
#include <memory>
#include <optional>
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
  // Runs `program` with `args` with the rights and waits for it to end: its
  // exit code, or no value when the rights were refused or could not be
  // asked for, or the program did not start. Its standard output and errors
  // are this process's. Never throws. Where the application itself holds
  // TUN's rights (Windows) nothing runs elevated this way: no value.
  [[nodiscard]] virtual std::optional<int> run_elevated(const std::filesystem::path& /*program*/,
                                                        const std::vector<std::string>& /*args*/) {
    return std::nullopt;
  }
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
