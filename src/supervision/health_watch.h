#pragma once
// The health watch: supervises the connection on a timer, for the whole
// life of the application (also while not connected). It moves to other
// nodes when the pool is dead or flapping and, when no node works, either
// blocks all traffic so that the real address is not exposed (kill switch
// on) or takes the connection down so that traffic goes direct. While
// blocked it keeps looking and lifts the block itself once a pool passes
// traffic. It also repairs a session whose engine died and a system proxy
// left on a closed local port (an orphaned proxy).
//
// A check never acts on a connection that changed under it: a check does
// not start while another part of the process is changing the connection
// (the change lock is held), and before it counts a failure or recovers it
// takes the lock and reads the status again; when the connection is no
// longer the one it probed (another engine, another record, none), the
// check's outcome is dropped and the counts start afresh.
//
// Logger "brisvane.watchdog".
//
// Threads: the loop runs on its own thread "health-watch". country,
// kill_switch and second_hop may be changed from any thread at any time;
// a change takes effect at the next recovery. start, stop and check_once
// are for the owner's thread; stop ends the loop within a few seconds even
// in the middle of a probe (every wait and probe honours the stop).

#include "engine/second_hop.h"
#include "supervision/events.h"
#include "supervision/watchdog.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brisvane::supervision {

inline constexpr Seconds WATCH_INTERVAL{20.0};
// The pause before a check's second probe.
inline constexpr Seconds RECHECK_PAUSE{3.0};

struct WatchOptions {
  Seconds interval = WATCH_INTERVAL;  // between the end of one check and the start of the next
  int failures_before_action = 2;     // failed checks in a row that start a recovery
  std::size_t top = 5;                // pool size of a recovery
  std::vector<std::string> prefer{};
  std::vector<std::string> exclude{};
  EventCb on_event{};
  std::string country{};  // "" for any
  bool kill_switch = true;
};

class HealthWatch {
 public:
  // Outcomes remembered, and the failed ones among a full window that count as flapping.
  static constexpr std::size_t WINDOW = 5;
  static constexpr std::size_t BAD_IN_WINDOW = 3;

  // `watchdog` must outlive the watch.
  HealthWatch(Watchdog& watchdog, WatchOptions options);
  ~HealthWatch();  // stops the loop
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  void start();  // nothing when the loop runs
  void stop();
  [[nodiscard]] bool running() const;

  // One check; true when the connection is healthy or there is none.
  bool check_once(const std::stop_token& stop = {});

  void set_country(std::string country);
  void set_kill_switch(bool on);
  void set_second_hop(std::optional<HopProfile> profile);
  [[nodiscard]] std::string country() const;
  [[nodiscard]] bool kill_switch() const;
  [[nodiscard]] std::optional<HopProfile> second_hop() const;

  // The failure counter and the history, newest last (for tests and the report).
  [[nodiscard]] int failures() const;
  [[nodiscard]] std::vector<bool> history() const;

 private:
  struct Plan;
  // (kind, message), told once the change lock is given back.
  using Event = std::pair<std::string, std::string>;

  void loop(const std::stop_token& stop);
  // Counts a failed check (counts_mutex_ free); true when it calls for a recovery.
  bool count_failure(std::uint16_t port);
  void remember(bool outcome);  // counts_mutex_ held
  // Both run under the change lock.
  std::optional<Event> recover(const Json& status, const std::stop_token& stop);
  std::optional<Event> block(const Json& status, const Plan& plan, bool started_pool);
  void emit(const std::string& kind, const std::string& message) const;
  void tell(const std::optional<Event>& event) const;

  Watchdog& watchdog_;
  const WatchOptions options_;

  mutable std::mutex settings_mutex_;  // country_, kill_switch_, second_hop_
  std::string country_;
  bool kill_switch_;
  std::optional<HopProfile> second_hop_;

  mutable std::mutex counts_mutex_;  // failures_, history_
  int failures_ = 0;
  std::deque<bool> history_;

  std::atomic<bool> alive_{false};  // the loop's thread runs
  // The loop's pause between checks, ended at once by stop() (see loop()).
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace brisvane::supervision
