/*
 * Keeps the user's autostart entry in step with the command this installation would register,
 * comparing the two as text in the entry's own form.
 */
#include "app/autostart.h"

#include <optional>
#include <system_error>

namespace brisvane::autostart {

Autostart::Command Autostart::command() const {
  const std::filesystem::path tray = executable_.parent_path() / TRAY_EXECUTABLE;
  // The error_code overload answers false instead of throwing, so a folder that can't be examined
  // leads to the second form.
  std::error_code ec;
  if (std::filesystem::is_regular_file(tray, ec)) {
    return {tray, {std::string(MINIMIZED_FLAG)}};
  }
  return {executable_, {"tray", std::string(MINIMIZED_FLAG)}};
}

std::string Autostart::tray_command() const {
  const Command wanted = command();
  return entry_.command_text(wanted.program, wanted.args);
}

std::string Autostart::current() {
  return entry_.command().value_or(std::string());
}

bool Autostart::is_enabled() {
  return !current().empty();
}

std::string Autostart::enable() {
  const Command wanted = command();
  return entry_.store(wanted.program, wanted.args);
}

bool Autostart::disable() {
  return entry_.remove();
}

void Autostart::refresh() {
  const std::string stored = current();
  // The emptiness test comes first so that refreshing never switches autostart on for a user who
  // has it off.
  if (!stored.empty() && stored != tray_command()) {
    enable();
  }
}

bool Autostart::toggle() {
  if (is_enabled()) {
    disable();
    return false;
  }
  enable();
  return true;
}

}  // namespace brisvane::autostart
