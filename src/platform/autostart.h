#pragma once
// The command the desktop runs when the user logs on, kept where the desktop
// looks for it: per user, so that no administrator rights are needed.
//
// Windows: the REG_SZ value "brisvane" of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, holding a command line
// (arguments quoted by the command-line rules of Windows). The Run key is
// never created: a missing key is an error for store().
//
// Linux: the XDG autostart entry brisvane.desktop in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart when the variable is unset, empty or not an absolute
// path, which the XDG rules say to ignore), its Exec key holding the command
// (arguments quoted by the Desktop Entry rules). The autostart folder is
// created when it is missing, since a fresh account has none. An entry that
// the desktop is told to skip (Hidden=true, X-GNOME-Autostart-enabled=false)
// counts as no entry.
//
// The command's text is the platform's own form: store() writes it,
// command() reads it back unchanged, and command_text() tells in advance what
// store() would write, so that a caller can tell whether the stored command
// is the current one.
//
// Failures throw std::system_error with the OS's code; a missing entry is
// not a failure.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::platform {

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;

  // The stored command; no value when there is no entry.
  [[nodiscard]] virtual std::optional<std::string> command() = 0;
  // Stores the command that runs `program` with `args`; returns its text.
  virtual std::string store(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
  // Removes the entry; false when there was none.
  virtual bool remove() = 0;
  // The text store() writes for `program` and `args`.
  [[nodiscard]] virtual std::string command_text(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) const = 0;
};

// The user's own autostart entry of the application. On Linux the folder is
// found from the environment when this is called.
[[nodiscard]] std::unique_ptr<AutostartEntry> user_autostart_entry();

}  // namespace brisvane::platform
