#pragma once

#include <chrono>

namespace brisvane {

// Wall-clock seconds since the Unix epoch with fraction: the form of every
// stored time ("saved_at", "checked_at", "started_at", "found_at").
[[nodiscard]] inline double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace brisvane
