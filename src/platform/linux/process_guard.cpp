#include "platform/process_guard.h"

#include "platform/linux/spawner.h"

#include <atomic>
#include <cerrno>

namespace brisvane::platform {

namespace {

std::atomic<bool> enabled{false};

}  // namespace

std::optional<GuardFailure> enable_guard() {
  if (enabled.load()) {
    return std::nullopt;
  }
  // The thread that forks every child must run before the first engine, so
  // that no child is ever tied to a thread that ends.
  if (const int error = spawning::ensure_spawner(); error != 0) {
    return GuardFailure{GuardFailure::Step::Create, error};
  }
  enabled.store(true);
  return std::nullopt;
}

bool guard_enabled() {
  return enabled.load();
}

std::optional<GuardFailure> adopt_process(ProcessId pid) {
  if (!enabled.load()) {
    return GuardFailure{GuardFailure::Step::Assign, 0};
  }
  if (!process_alive(pid)) {
    return GuardFailure{GuardFailure::Step::Open, ESRCH};
  }
  // Only a child that asked for the death signal at birth is tied; another
  // process cannot be tied afterwards.
  if (!spawning::is_registered(static_cast<pid_t>(pid))) {
    return GuardFailure{GuardFailure::Step::Assign, EPERM};
  }
  return std::nullopt;
}

}  // namespace brisvane::platform
