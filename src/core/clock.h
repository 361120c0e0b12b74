#pragma once
// Time, through one injectable clock: wall time for stored times, a
// monotonic clock for waits, limits and measured durations, and sleeps.
// Units that hold, retry, schedule or age something take a Clock& so that
// tests run them against a fake in milliseconds.
//
// Threads: every member may be called from any thread.

#include <chrono>
#include <stop_token>

namespace brisvane {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Wall-clock seconds since the Unix epoch with fraction: the form of every
  // stored time ("saved_at", "checked_at", "started_at", "found_at").
  [[nodiscard]] virtual double wall_seconds() const = 0;
  // Monotonic time.
  [[nodiscard]] virtual TimePoint now() const = 0;
  // Blocks the calling thread for `duration` or until `stop` is requested;
  // false when it was stopped.
  virtual bool sleep_for(Duration duration, std::stop_token stop = {}) = 0;
  // How long an asynchronous wait of `duration` really lasts (async::sleep
  // arms its timer with this): the duration itself for the real clock; a
  // fake moves its own time on and answers zero.
  [[nodiscard]] virtual Duration real_wait(Duration duration) = 0;
};

// The real clock of the process. It holds no state of its own.
[[nodiscard]] Clock& system_clock();

}  // namespace brisvane
