#include "supervision/change_lock.h"

namespace brisvane::supervision {

namespace {
// How often a waiting holder looks at its stop token.
constexpr std::chrono::milliseconds STOP_POLL{100};
}  // namespace

std::optional<ChangeLock::Hold> ChangeLock::hold(const std::stop_token& stop) {
  Hold hold(mutex_, std::defer_lock);
  while (!stop.stop_requested()) {
    if (hold.try_lock_for(STOP_POLL)) {
      return hold;
    }
  }
  return std::nullopt;
}

std::optional<ChangeLock::Hold> ChangeLock::try_hold() {
  Hold hold(mutex_, std::try_to_lock);
  if (!hold.owns_lock()) {
    return std::nullopt;
  }
  return hold;
}

}  // namespace brisvane::supervision
