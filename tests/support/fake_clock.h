#pragma once
// A clock for tests: time stands still until the test moves it, and every
// sleep, blocking or asynchronous, moves it on by the time slept and returns
// at once. Holds, retries and day-long caches thus run in microseconds.
//
// Concurrent sleeps each move the time on by their own length, so what a
// fake shows is the sum of the waits, not the longest of them.

#include "core/clock.h"

#include <atomic>
#include <chrono>

namespace brisvane::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall_start = 1'800'000'000.0) : wall_start_(wall_start) {}

  [[nodiscard]] double wall_seconds() const override {
    return wall_start_ + std::chrono::duration<double>(Duration(elapsed_.load())).count();
  }
  [[nodiscard]] TimePoint now() const override { return TimePoint(Duration(elapsed_.load())); }
  bool sleep_for(Duration duration, std::stop_token stop) override {
    advance(duration);
    return !stop.stop_requested();
  }
  [[nodiscard]] Duration real_wait(Duration duration) override {
    advance(duration);
    return Duration::zero();
  }

  void advance(Duration duration) { elapsed_ += duration.count(); }
  // The total of every sleep and advance so far.
  [[nodiscard]] Duration elapsed() const { return Duration(elapsed_.load()); }

 private:
  double wall_start_;
  std::atomic<Duration::rep> elapsed_{0};
};

}  // namespace brisvane::testing
