#pragma once
// Changes of the connection take turns. Verified connect, a recovery of the
// health watch, the scheduler's move to a new pool and the controller's
// disconnect each hold the lock for the whole change, so that none of them
// sees another half-way (the moment between the old engine's end and the
// new record, when the system proxy points at a closed port, looks like an
// orphaned proxy). The connector's own lock only covers one operation;
// this one covers a change made of several (a start, probes, a stop).
//
// Waits honour a stop token, so that a watch asked to stop never hangs on a
// change that another thread is making.
//
// Threads: shared by every part of one process that changes the
// connection; any thread may hold it.

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

namespace brisvane::supervision {

class ChangeLock {
 public:
  using Hold = std::unique_lock<std::timed_mutex>;

  // Waits for the turn; none when `stop` was requested first.
  [[nodiscard]] std::optional<Hold> hold(const std::stop_token& stop = {});
  // The turn when nobody holds it now; none otherwise.
  [[nodiscard]] std::optional<Hold> try_hold();

 private:
  std::timed_mutex mutex_;
};

}  // namespace brisvane::supervision
