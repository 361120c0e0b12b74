/*
 * Watches the connection from a thread of its own and repairs it when traffic stops passing. Each
 * round of the loop pauses, then check_once reads the status, probes the local port and feeds the
 * outcome to the failure counts; once these call for action, recover starts other nodes and, if
 * that fails, blocks the internet or stops the connection. The change lock is held for status
 * reads and repairs, but not for probes or events. Settings, failure counts and the pause each
 * have a mutex of their own.
 */
#include "supervision/health_watch.h"

#include "core/errors.h"
#include "supervision/ranker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>

namespace brisvane::supervision {

namespace {

const logs::Logger& log() {
  static const logs::Logger& logger = logs::get("watchdog");
  return logger;
}

constexpr std::string_view BLOCK_LIFTED_MESSAGE = "Живые узлы нашлись — блокировка снята, VPN снова работает";
constexpr std::string_view SWITCHED_MESSAGE = "Узлы отвалились — переключился на ";
constexpr std::string_view BLOCKED_MESSAGE =
    "VPN не отвечает — интернет перекрыт, чтобы не выдать настоящий IP. Ищу живые узлы; можно нажать «Обновить "
    "узлы» или отключить VPN";
constexpr std::string_view DIRECT_MESSAGE =
    "VPN не отвечает — отключил его, интернет работает напрямую. Нажми «Пересканировать»";
constexpr std::string_view NO_RIGHTS_MESSAGE = "VPN не отвечает, а снять его без прав администратора нельзя";
constexpr std::string_view BLOCK_FAILED_MESSAGE = "VPN не отвечает, а перекрыть интернет не вышло: ";

// None for a missing member or one of another type, so each caller picks its own default:
// is_running takes false, Plan::of takes true for system_proxy.
std::optional<bool> bool_member(const Json& status, const char* key) {
  const auto it = status.find(key);
  if (it == status.end() || !it->is_boolean()) {
    return std::nullopt;
  }
  return it->get<bool>();
}

bool is_running(const Json& status) {
  return bool_member(status, "running").value_or(false);
}

bool has_pid(const Json& status) {
  const auto it = status.find("pid");
  return it != status.end() && it->is_number() && it->get<double>() != 0;
}

// What tells one connection from the next: a restart gets a new pid and
// start time, a block or a move to another port is another connection, and
// without a record the orphaned proxy is all there is.
Json identity(const Json& status) {
  Json id = Json::object();
  // A missing member is stored as Json(), so two statuses are compared over the same keys and a
  // pid that appears or vanishes counts as a change.
  for (const char* key : {"pid", "started_at", "port", "blocking", "running"}) {
    id[key] = status.contains(key) ? status[key] : Json();
  }
  if (!status.contains("pid")) {
    id["orphaned_proxy"] = status.contains("orphaned_proxy") ? status["orphaned_proxy"] : Json();
  }
  return id;
}

// Takes a copy so that it can sort: the same set of endpoints gives the same log text in whatever
// order the status lists them.
std::string joined_or_dash(std::vector<std::string> endpoints) {
  if (endpoints.empty()) {
    return "-";
  }
  std::sort(endpoints.begin(), endpoints.end());
  std::string text;
  for (const std::string& endpoint : endpoints) {
    if (!text.empty()) {
      text += ", ";
    }
    text += endpoint;
  }
  return text;
}

}  // namespace

// Where and how a recovery brings the connection back up: as it was.
struct HealthWatch::Plan {
  std::uint16_t port = connector::DEFAULT_PORT;
  std::string mode{engine::MODE_PROXY};
  connector::SystemProxyUse system_proxy = connector::SystemProxyUse::Set;

  static Plan of(const Json& status) {
    Plan plan;
    // The record's own port comes first, then the one an orphaned proxy points at, then the
    // default.
    plan.port =
        status_port(status, "port").value_or(status_port(status, "orphaned_proxy").value_or(connector::DEFAULT_PORT));
    const auto mode = status.find("mode");
    if (mode != status.end() && mode->is_string()) {
      plan.mode = mode->get<std::string>();
    }
    // An orphaned proxy has no record: the system proxy it left is in use.
    const bool proxy_used = plan.mode == engine::MODE_PROXY && bool_member(status, "system_proxy").value_or(true);
    // Set needs both the proxy mode and a system_proxy that is not false; with any other mode the
    // system proxy is left alone.
    plan.system_proxy = proxy_used ? connector::SystemProxyUse::Set : connector::SystemProxyUse::Leave;
    return plan;
  }
};

HealthWatch::HealthWatch(Watchdog& watchdog, WatchOptions options)
    : watchdog_(watchdog),
      options_(std::move(options)),
      country_(options_.country),
      kill_switch_(options_.kill_switch) {}

HealthWatch::~HealthWatch() {
  stop();
}

void HealthWatch::start() {
  if (running()) {
    return;
  }
  // A loop that a listener stopped from its own thread has ended but was not joined; it is joined
  // here before thread_ is reused.
  if (thread_.joinable()) {
    thread_.join();
  }
  {
    const std::scoped_lock lock(pause_mutex_);
    // Left true by the last stop(), this would end the new loop at its first pause.
    stopping_ = false;
  }
  // Raised before the thread starts, so that running() is true as soon as start() returns; Ended
  // lowers it however the loop is left.
  alive_ = true;
  thread_ = logs::start_thread("health-watch", [this](const std::stop_token& stop) {
    struct Ended {
      std::atomic<bool>& alive;
      ~Ended() { alive = false; }
    } ended{alive_};
    loop(stop);
  });
}

void HealthWatch::stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    const std::scoped_lock lock(pause_mutex_);
    // Changed under the mutex of the pause, so the wake-up cannot fall between the loop's look at
    // the flag and its wait.
    stopping_ = true;
  }
  pause_cv_.notify_all();
  thread_.request_stop();
  // A listener that stops the watch from inside an event runs on the loop's
  // own thread: it cannot wait for itself, and the loop ends after the event.
  if (thread_.get_id() == std::this_thread::get_id()) {
    return;
  }
  thread_.join();
}

bool HealthWatch::running() const {
  return alive_;
}

void HealthWatch::loop(const std::stop_token& stop) {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.interval);
  for (;;) {
    {
      // stop() ends the pause itself: a wait on the stop token would register
      // a stop callback, and the Windows toolchain's libstdc++ (GCC 12) can
      // hang when such a callback's end races with the waiter's wake-up (its
      // atomic wait loses a notification). The checks' own waits still take
      // the token; they are short, and seldom what a stop meets.
      std::unique_lock lock(pause_mutex_);
      if (pause_cv_.wait_for(lock, interval, [this] { return stopping_; }) || stop.stop_requested()) {
        return;
      }
    }
    // An exception costs this check only: the loop reports it and tries again after the next
    // pause.
    try {
      (void)check_once(stop);
    } catch (const std::exception& e) {
      log().exception("проверка здоровья упала");
      emit("error", error_kind(e) + ": " + e.what());
    }
  }
}

// True when traffic passes, when there is nothing to watch, or when the connection is changing or
// has changed; false when the check failed, found a dead engine or was stopped.
bool HealthWatch::check_once(const std::stop_token& stop) {
  Json status;
  std::optional<Event> event;
  {
    const std::optional<ChangeLock::Hold> turn = watchdog_.changes().try_hold();
    if (!turn) {
      log().debug("подключение меняется — проверка пропущена");
      return true;
    }
    status = watchdog_.connection().status();
    if (!is_running(status)) {
      {
        const std::scoped_lock lock(counts_mutex_);
        failures_ = 0;
      }
      // Not running, yet with a pid or an orphaned proxy, means the connection died rather than
      // was switched off. Recovery then starts at once, without waiting for failures to add up.
      if (!has_pid(status) && !status_port(status, "orphaned_proxy")) {
        return true;
      }
      // Read under the turn, which the recovery keeps: nothing changed since.
      event = recover(status, stop);
    }
  }
  // Tests the same copy of the status again, now that the turn has been given back.
  if (!is_running(status)) {
    tell(event);
    return false;
  }

  // The probes run without the turn, so that a slow one never holds up the
  // user's disconnect.
  const std::uint16_t port = status_port(status, "port").value_or(connector::DEFAULT_PORT);
  bool alive = watchdog_.proxy_alive(port, ALIVE_TIMEOUT, stop);
  // One failed probe is not counted: a second one follows the pause, and its result decides.
  if (!alive && watchdog_.clock().sleep_for(std::chrono::duration_cast<Clock::Duration>(RECHECK_PAUSE), stop)) {
    alive = watchdog_.proxy_alive(port, ALIVE_TIMEOUT, stop);
  }
  if (alive) {
    const std::scoped_lock lock(counts_mutex_);
    failures_ = 0;
    // A success resets the run of failures but not the window, which needs the good outcomes too
    // to recognise a flapping connection.
    remember(true);
    return true;
  }
  if (stop.stop_requested()) {
    return false;
  }

  {
    // Waits for the turn here, unlike the first time. The probes ran without it, so the connection
    // may have been replaced meanwhile, and the status has to be read again.
    const std::optional<ChangeLock::Hold> turn = watchdog_.changes().hold(stop);
    if (!turn) {
      return false;
    }
    const Json now = watchdog_.connection().status();
    if (identity(now) != identity(status)) {
      log().info("подключение сменилось во время проверки — её итог не в счёт");
      const std::scoped_lock lock(counts_mutex_);
      // Both counts belong to the connection that is gone and must not weigh on the new one.
      failures_ = 0;
      history_.clear();
      return true;
    }
    if (!count_failure(port)) {
      return false;
    }
    event = recover(now, stop);
  }
  tell(event);
  return false;
}

// True when it is time to act. With failures_before_action at 3 and no flapping, the first two
// failures in a row return false and the third returns true.
bool HealthWatch::count_failure(std::uint16_t port) {
  bool flapping = false;
  {
    const std::scoped_lock lock(counts_mutex_);
    ++failures_;
    remember(false);
    const auto bad = static_cast<std::size_t>(std::count(history_.begin(), history_.end(), false));
    log().warning("трафик не проходит через 127.0.0.1:%s (подряд: %s, плохих %s из %s)", port, failures_, bad,
                  history_.size());
    // Judged only on a full window. When good and bad checks alternate, failures_ never passes 1,
    // so only this rule can call for action.
    flapping = history_.size() == WINDOW && bad >= BAD_IN_WINDOW;
    if (!flapping && failures_ < options_.failures_before_action) {
      return false;
    }
    // Starts both counts afresh, so that the next action needs new evidence.
    failures_ = 0;
    history_.clear();
  }
  if (flapping) {
    log().warning("соединение мерцает — меняю узлы, не дожидаясь полного отказа");
  }
  return true;
}

// Keeps the last WINDOW outcomes, oldest first. The caller holds counts_mutex_.
void HealthWatch::remember(bool outcome) {
  history_.push_back(outcome);
  if (history_.size() > WINDOW) {
    history_.pop_front();
  }
}

// Runs under the change lock; its event is told once the lock is given
// back, so that a listener may change the connection itself.
std::optional<HealthWatch::Event> HealthWatch::recover(const Json& status, const std::stop_token& stop) {
  if (stop.stop_requested()) {
    return std::nullopt;
  }
  const Plan plan = Plan::of(status);
  const std::vector<std::string> current = status_endpoints(status);
  // Each setting is read once here, so a change made later in this recovery counts from the next
  // one.
  const std::string chosen = ranker::country_code(country());
  const bool kill = kill_switch();
  const std::optional<HopProfile> hop = second_hop();

  PoolRequest request;
  request.top = options_.top;
  request.prefer = options_.prefer;
  request.exclude = options_.exclude;
  request.country = chosen;
  request.skip = std::unordered_set<std::string>(current.begin(), current.end());
  request.need_udp = hop.has_value();
  const Pool pool = watchdog_.pick_pool(request);
  log().info("восстановление: было %s, кандидатов %s, страна %s%s", joined_or_dash(current), pool.members.size(),
             chosen.empty() ? std::string("авто") : chosen, pool.left_country ? " (ушли из неё)" : "");

  // Says that a start was tried, not that it worked: it stays true when start() throws, and
  // block() relies on that.
  const bool started_pool = !pool.members.empty();
  if (started_pool) {
    try {
      (void)watchdog_.connection().start(pool_nodes(pool.members),
                                         pool_start(plan.port, plan.mode, plan.system_proxy, hop));
      // Stopped now: what just started stays for the next start to judge.
      if (stop.stop_requested()) {
        return std::nullopt;
      }
      if (watchdog_.traffic_stable(plan.port, STABLE_CHECKS, STABLE_GAP, STABLE_TIMEOUT, stop)) {
        const std::string& first = pool.members.front().endpoint;
        log().info("восстановлено через %s", first);
        // The status dates from before the start, so it still tells whether a block stood. Lifting
        // one is reported ahead of a change of country.
        if (bool_member(status, "blocking").value_or(false)) {
          return Event{"recovered", BLOCK_LIFTED_MESSAGE};
        }
        if (pool.left_country) {
          return Event{"country_fallback", country_unavailable_message(chosen)};
        }
        return Event{"recovered", std::string(SWITCHED_MESSAGE) + first};
      }
      if (stop.stop_requested()) {
        return std::nullopt;
      }
      log().warning("новые узлы тоже не пропускают трафик");
    } catch (const std::exception& e) {
      log().warning("переподключение не удалось: %s", e.what());
    }
  }
  // An exception skips the stop checks inside the try; without this one, a stopped watch could
  // still block or take down the connection.
  if (stop.stop_requested()) {
    return std::nullopt;
  }

  if (kill) {
    return block(status, plan, started_pool);
  }
  try {
    (void)watchdog_.connection().stop();
  } catch (const PermissionError&) {
    log().error("снять VPN нельзя: не хватает прав администратора");
    return Event{"error", NO_RIGHTS_MESSAGE};
  }
  log().warning("живых узлов не осталось — VPN отключён, интернет идёт напрямую");
  return Event{"fallback", DIRECT_MESSAGE};
}

// The status is older than the attempt with new nodes, so it may say blocking when that start has
// already replaced the block. started_pool tells the two cases apart and has the block put up
// again.
std::optional<HealthWatch::Event> HealthWatch::block(const Json& status, const Plan& plan, bool started_pool) {
  // The block runs and nothing replaced it: it stays, without a word.
  if (is_running(status) && bool_member(status, "blocking").value_or(false) && !started_pool) {
    return std::nullopt;
  }
  try {
    (void)watchdog_.connection().start_blocking(plan.port, plan.mode, plan.system_proxy);
  } catch (const std::exception& e) {
    log().error("не удалось включить блокировку: %s", e.what());
    return Event{"error", std::string(BLOCK_FAILED_MESSAGE) + e.what()};
  }
  log().warning("живых узлов не осталось — интернет перекрыт до их появления");
  return Event{"blocked", BLOCKED_MESSAGE};
}

void HealthWatch::emit(const std::string& kind, const std::string& message) const {
  emit_guarded(options_.on_event, log(), kind, message);
}

// No event means there is nothing to say: the recovery was stopped, or a block simply stays.
void HealthWatch::tell(const std::optional<Event>& event) const {
  if (event) {
    emit(event->first, event->second);
  }
}

void HealthWatch::set_country(std::string country) {
  const std::scoped_lock lock(settings_mutex_);
  country_ = std::move(country);
}

void HealthWatch::set_kill_switch(bool on) {
  const std::scoped_lock lock(settings_mutex_);
  kill_switch_ = on;
}

void HealthWatch::set_second_hop(std::optional<HopProfile> profile) {
  const std::scoped_lock lock(settings_mutex_);
  second_hop_ = std::move(profile);
}

// Returns a copy, since the lock ends with the call.
std::string HealthWatch::country() const {
  const std::scoped_lock lock(settings_mutex_);
  return country_;
}

bool HealthWatch::kill_switch() const {
  const std::scoped_lock lock(settings_mutex_);
  return kill_switch_;
}

std::optional<HopProfile> HealthWatch::second_hop() const {
  const std::scoped_lock lock(settings_mutex_);
  return second_hop_;
}

int HealthWatch::failures() const {
  const std::scoped_lock lock(counts_mutex_);
  return failures_;
}

// A snapshot, oldest outcome first; it is empty after an action or a change of connection.
std::vector<bool> HealthWatch::history() const {
  const std::scoped_lock lock(counts_mutex_);
  return {history_.begin(), history_.end()};
}

}  // namespace brisvane::supervision
