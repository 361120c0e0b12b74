#include "supervision/change_lock.h"

namespace brisvane::supervision {

std::optional<TurnLock::Hold> TurnLock::hold(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // A stopped caller starts no change, even when the turn is free (the
  // wait alone would hand it over then).
  if (!released_.wait(lock, stop, [this] { return !held_; }) || stop.stop_requested()) {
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
