#include "supervision/change_lock.h"

#include <chrono>

namespace brisvane::supervision {

namespace {
// How often a holder that waits looks at its stop.
constexpr std::chrono::milliseconds STOP_POLL{100};
}  // namespace

std::optional<TurnLock::Hold> TurnLock::hold(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The stop is looked at between short waits rather than through a stop
  // callback, whose race with its own end can hang the Windows toolchain's
  // libstdc++ (GCC 12: its atomic wait loses a notification). A stopped
  // caller starts no change, even when the turn is free.
  while (held_ && !stop.stop_requested()) {
    (void)released_.wait_for(lock, STOP_POLL, [this] { return !held_; });
  }
  if (stop.stop_requested()) {
    return std::nullopt;
  }
  held_ = true;
  return std::optional<Hold>(std::in_place, *this);
}

std::optional<TurnLock::Hold> TurnLock::try_hold() {
  const std::scoped_lock lock(mutex_);
  if (held_) {
    return std::nullopt;
  }
  held_ = true;
  return std::optional<Hold>(std::in_place, *this);
}

void TurnLock::release() {
  {
    const std::scoped_lock lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

}  // namespace brisvane::supervision
