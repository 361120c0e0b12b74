#pragma once
// Changes of the connection take turns. Verified connect, a recovery of the
// health watch, the scheduler's move to a new pool and the controller's
// disconnect each hold the lock for the whole change, so that none of them
// sees another half-way (the moment between the old engine's end and the
// new record, when the system proxy points at a closed port, looks like an
// orphaned proxy). The connector's own lock only covers one operation;
// this one covers a change made of several (a start, probes, a stop).
//
// TurnLock is the plain form (scans take their turns with it too). Waits
// honour a stop token, so that a watch asked to stop never hangs on a
// change that another thread is making: a waiter looks at it every 100 ms.
// It is a flag under a mutex rather than a timed mutex, which
// ThreadSanitizer under GCC 12 misreads.
//
// Threads: shared by every part of one process that changes the
// connection; any thread may hold it. It is not re-entrant.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace brisvane::supervision {

class TurnLock {
 public:
  // Releases the turn when it goes.
  class Hold {
   public:
    explicit Hold(TurnLock& lock) : lock_(&lock) {}
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (lock_ != nullptr) {
        lock_->release();
      }
    }

   private:
    TurnLock* lock_;
  };

  // Waits for the turn; none when `stop` was requested first.
  [[nodiscard]] std::optional<Hold> hold(const std::stop_token& stop = {});
  // The turn when nobody holds it now; none otherwise.
  [[nodiscard]] std::optional<Hold> try_hold();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
};

using ChangeLock = TurnLock;

}  // namespace brisvane::supervision
