#pragma once
// The auto-rescan scheduler: refreshes the results cache on a timer,
// alternating quick passes (the cached live nodes re-tested) with full ones
// (fresh downloads and a fresh sample), and moves the running connection to
// the fresh top pool when most of its pool has died. A change in the
// ranking alone never moves a connection: the engine's automatic selector
// already keeps the pool's best live node in use.
//
// A pass's scan takes its turn with the process's other scans (NodeSource),
// and its move to a new pool holds the change lock and reads the status
// again under it, so that it never replaces a connection that another
// change (a connect, a recovery) has just made.
//
// Logger "brisvane.scheduler".
//
// Threads: the loop runs on its own thread "auto-rescan". country,
// discover and second_hop may be changed from any thread at any time and
// are read at each pass. stop ends a wait at once and a pass in progress
// within a few seconds: its scan is cancelled, leaving the cache as it was.
// start and stop are for the owner's thread.

#include "engine/second_hop.h"
#include "supervision/events.h"
#include "supervision/watchdog.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brisvane::supervision {

inline constexpr int DEFAULT_INTERVAL_S = 1800;
inline constexpr int MIN_INTERVAL_S = 60;

inline constexpr std::string_view QUICK_PASS_MESSAGE = "быстрая перепроверка";
inline constexpr std::string_view FULL_PASS_MESSAGE = "полное сканирование";

// The interval setting ("30m", "2h", "90s", "45" minutes, fractions
// allowed, any case, spaces around) in whole seconds, at least
// MIN_INTERVAL_S (a negative number gives it too). Throws ValueError for
// text that is not a number, and for an infinite, undefined or larger than
// int span.
[[nodiscard]] int parse_interval(std::string_view text);

struct RescanOptions {
  int interval_s = DEFAULT_INTERVAL_S;  // between the end of one pass and the start of the next
  std::size_t top = 5;                  // pool size to move to
  std::vector<std::string> prefer{};
  std::vector<std::string> exclude{};
  int full_every = 4;  // every this many passes is full; 0: every pass
  EventCb on_event{};
  std::string country{};
  bool discover = false;
};

class AutoRescan {
 public:
  // `watchdog` must outlive the scheduler.
  AutoRescan(Watchdog& watchdog, RescanOptions options);
  ~AutoRescan();  // stops the loop
  AutoRescan(const AutoRescan&) = delete;
  AutoRescan& operator=(const AutoRescan&) = delete;

  void start();  // nothing when the loop runs
  void stop();
  [[nodiscard]] bool running() const;
  void trigger_now();  // the next pass starts at once

  // One pass; the pool it chose (possibly empty).
  std::vector<Result> run_once(const std::stop_token& stop = {});

  void set_country(std::string country);
  void set_discover(bool on);
  void set_second_hop(std::optional<HopProfile> profile);

  // Passes started so far; survives stop and start.
  [[nodiscard]] int ticks() const { return ticks_.load(); }

 private:
  void loop(const std::stop_token& stop);
  void reconnect_if_needed(const std::vector<Result>& pass_results, const Pool& pool,
                           const std::optional<HopProfile>& hop, const std::string& country,
                           const std::stop_token& stop);
  void emit(const std::string& kind, const std::string& message) const;

  Watchdog& watchdog_;
  const RescanOptions options_;

  mutable std::mutex settings_mutex_;  // country_, discover_, second_hop_
  std::string country_;
  bool discover_;
  std::optional<HopProfile> second_hop_;

  std::atomic<int> ticks_{0};
  std::mutex wake_mutex_;
  std::condition_variable_any wake_cv_;
  bool wake_ = false;
  // The loop's thread object stays until stop joins it; the loop may end
  // before (cancelled), so whether it is alive is told apart.
  std::atomic<bool> looping_{false};
  std::jthread thread_;
};

}  // namespace brisvane::supervision
