#include "core/clock.h"

#include <condition_variable>
#include <mutex>

namespace brisvane {

namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] double wall_seconds() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_for(Duration duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    const TimePoint until = now() + duration;
    // The predicate never holds, so the wait says nothing of why it ended: the token does.
    (void)woken.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
  [[nodiscard]] Duration real_wait(Duration duration) override { return duration; }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace brisvane
