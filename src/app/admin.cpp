/*
 * Forwards rights checks and relaunches to the platform's elevation object, and logs how each
 * relaunch attempt ended.
 */
#include "app/admin.h"

#include "core/logs.h"
#include "core/paths.h"
#include "core/text.h"

namespace brisvane::admin {

bool Admin::is_admin() {
  return elevation_.is_admin();
}

bool Admin::relaunch_as_admin(const std::optional<std::vector<std::string>>& args) {
  // An engaged but empty list counts as chosen: the new copy then gets no arguments, not this
  // process's own. The joined text built below serves only the log.
  const std::vector<std::string>& chosen = args ? *args : own_args_;
  std::string shown;
  for (const std::string& arg : chosen) {
    shown += ' ';
    shown += arg;
  }
  const bool started = elevation_.start_elevated(executable_, chosen);
  logs::Logger& log = logs::get("admin");
  if (started) {
    log.info("перезапуск с правами администратора: %s%s", text::printable(paths::to_utf8(executable_)),
             text::printable(shown));
  } else {
    log.warning("перезапуск с правами администратора не состоялся (отказ или ошибка запуска): %s%s",
                text::printable(paths::to_utf8(executable_)), text::printable(shown));
  }
  return started;
}

}  // namespace brisvane::admin
