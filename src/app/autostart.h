#pragma once
// Autostart: the application starts hidden in the tray when the user logs
// on. The command lives in the user's own autostart entry
// (platform/autostart.h), so no administrator rights are needed; the price
// is that such a start has none either, and TUN mode asks for them later.
//
// The command for an installation whose running executable is EXE:
// - when the tray executable (brisvane-tray, brisvane-tray.exe on Windows)
//   lies beside EXE: that file, "--minimized";
// - otherwise: EXE, "tray", "--minimized".
// The desktop application is the tray executable itself, so when it runs
// from its own file the first form names that very file.
//
// Threads: one call at a time; the controller calls it from its jobs and at
// start-up.

#include "platform/autostart.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::autostart {

inline constexpr std::string_view MINIMIZED_FLAG = "--minimized";
#ifdef _WIN32
inline constexpr std::string_view TRAY_EXECUTABLE = "brisvane-tray.exe";
#else
inline constexpr std::string_view TRAY_EXECUTABLE = "brisvane-tray";
#endif

// Failures of the entry (std::system_error) reach the caller; a missing
// entry is autostart being off.
class Autostart {
 public:
  // `entry` must outlive this object; `executable` is the running one's path.
  Autostart(platform::AutostartEntry& entry, std::filesystem::path executable)
      : entry_(entry), executable_(std::move(executable)) {}

  // The autostart command of this installation, in the entry's own form.
  [[nodiscard]] std::string tray_command() const;
  // The stored command; empty when there is none.
  [[nodiscard]] std::string current();
  [[nodiscard]] bool is_enabled();
  // Stores tray_command() and returns it.
  std::string enable();
  // Removes the entry; false when there was none.
  bool disable();
  // Rewrites a stored command that is not tray_command() (an older version's,
  // a moved installation's); creates none.
  void refresh();
  // Enables when off, disables when on; the new state.
  bool toggle();

 private:
  struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  [[nodiscard]] Command command() const;

  platform::AutostartEntry& entry_;
  std::filesystem::path executable_;
};

}  // namespace brisvane::autostart
