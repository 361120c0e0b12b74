/*
 * Turns the platform guard's results into plain yes or no answers and writes the reason for a
 * failure to the log, with the step that failed and the system's error code. adopt() depends on an
 * earlier successful enable(); the two queries at the end pass straight through and need no guard.
 */
#include "engine/process_guard.h"

#include "core/logs.h"
#include "platform/process_guard.h"

namespace brisvane::process_guard {

namespace {

logs::Logger& log() {
  return logs::get("guard");
}

}  // namespace

bool enable() {
  // An empty optional means success; a value carries the failed step and its code.
  const std::optional<platform::GuardFailure> failure = platform::enable_guard();
  if (!failure) {
    return true;
  }
  if (failure->step == platform::GuardFailure::Step::Create) {
    log().warning("не удалось создать Job Object: ошибка %s", failure->code);
  } else {
    log().warning("не удалось настроить Job Object: ошибка %s", failure->code);
  }
  return false;
}

bool adopt(ProcessId pid) {
  // Checked first so that running without the guard stays silent instead of logging a warning for
  // each engine.
  if (!platform::guard_enabled()) {
    return false;
  }
  const std::optional<platform::GuardFailure> failure = platform::adopt_process(pid);
  if (!failure) {
    return true;
  }
  if (failure->step == platform::GuardFailure::Step::Open) {
    log().warning("движок pid=%s не открыть для привязки: ошибка %s", pid, failure->code);
  } else {
    log().warning("движок pid=%s не привязан к приложению: ошибка %s", pid, failure->code);
  }
  return false;
}

std::vector<ProcessEntry> processes() {
  return platform::list_processes();
}

std::optional<std::filesystem::path> image_path(ProcessId pid) {
  return platform::process_image_path(pid);
}

}  // namespace brisvane::process_guard
