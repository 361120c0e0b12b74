#include "supervision/auto_rescan.h"

#include "async/cancelled.h"
#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

namespace brisvane::supervision {

namespace {

const logs::Logger& log() {
  static const logs::Logger& logger = logs::get("scheduler");
  return logger;
}

// A decimal number as a script reads one: an optional sign, digits with a
// fraction and an exponent; nothing else around it.
std::optional<double> read_decimal(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  double value = 0.0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// The session record's members as the move reuses them; a member missing
// or of another type takes the value a fresh connection would have.
struct Session {
  bool running = false;
  std::vector<std::string> endpoints;  // empty while blocking
  std::uint16_t port = connector::DEFAULT_PORT;
  std::string mode{engine::MODE_PROXY};
  bool system_proxy = false;
};

Session session_of(const Json& status) {
  Session session;
  if (!status.is_object()) {
    return session;
  }
  const auto running = status.find("running");
  session.running = running != status.end() && running->is_boolean() && running->get<bool>();
  session.endpoints = status_endpoints(status);
  session.port = status_port(status, "port").value_or(connector::DEFAULT_PORT);
  if (const auto mode = status.find("mode"); mode != status.end() && mode->is_string() && !mode->empty()) {
    session.mode = mode->get<std::string>();
  }
  const auto system_proxy = status.find("system_proxy");
  session.system_proxy = system_proxy != status.end() && system_proxy->is_boolean() && system_proxy->get<bool>();
  return session;
}

}  // namespace

int parse_interval(std::string_view text) {
  const std::string cleaned = text::ascii_lower(text::strip(text));
  std::string_view number = cleaned;
  double unit = 60.0;  // a bare number counts minutes
  if (!number.empty()) {
    switch (number.back()) {
      case 's':
        unit = 1.0;
        number.remove_suffix(1);
        break;
      case 'm':
        unit = 60.0;
        number.remove_suffix(1);
        break;
      case 'h':
        unit = 3600.0;
        number.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  const std::optional<double> value = read_decimal(text::strip(number));
  if (!value) {
    throw ValueError("интервал не число: «" + text::printable(text) + "»");
  }
  const double seconds = std::trunc(*value * unit);
  if (!std::isfinite(seconds)) {
    throw ValueError("интервал не конечен: «" + text::printable(text) + "»");
  }
  if (seconds < MIN_INTERVAL_S) {
    return MIN_INTERVAL_S;
  }
  if (seconds > std::numeric_limits<int>::max()) {
    throw ValueError("интервал слишком велик: «" + text::printable(text) + "»");
  }
  return static_cast<int>(seconds);
}

AutoRescan::AutoRescan(Watchdog& watchdog, RescanOptions options)
    : watchdog_(watchdog), options_(std::move(options)), country_(options_.country), discover_(options_.discover) {}

AutoRescan::~AutoRescan() {
  stop();
}

void AutoRescan::start() {
  if (running()) {
    return;
  }
  if (thread_.joinable()) {
    thread_.join();  // a loop that ended by itself (cancelled)
  }
  {
    const std::scoped_lock lock(wake_mutex_);
    wake_ = false;
  }
  looping_ = true;
  thread_ = logs::start_thread("auto-rescan", [this](const std::stop_token& stop) {
    struct Ended {
      std::atomic<bool>& looping;
      ~Ended() { looping = false; }
    } ended{looping_};
    loop(stop);
  });
}

void AutoRescan::stop() {
  if (!thread_.joinable()) {
    return;
  }
  thread_.request_stop();
  {
    const std::scoped_lock lock(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    return;  // asked from a listener on the loop's own thread: the loop ends after this pass
  }
  thread_.join();
  thread_ = std::jthread();
}

bool AutoRescan::running() const {
  return looping_.load();
}

void AutoRescan::trigger_now() {
  {
    const std::scoped_lock lock(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void AutoRescan::set_country(std::string country) {
  const std::scoped_lock lock(settings_mutex_);
  country_ = std::move(country);
}

void AutoRescan::set_discover(bool on) {
  const std::scoped_lock lock(settings_mutex_);
  discover_ = on;
}

void AutoRescan::set_second_hop(std::optional<HopProfile> profile) {
  const std::scoped_lock lock(settings_mutex_);
  second_hop_ = std::move(profile);
}

void AutoRescan::emit(const std::string& kind, const std::string& message) const {
  emit_guarded(options_.on_event, log(), kind, message);
}

void AutoRescan::loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wake_mutex_);
      // stop() wakes this wait itself (it sets wake_): a wait on the stop
      // token would register a stop callback, and the Windows toolchain's
      // libstdc++ (GCC 12) can hang when such a callback's end races with
      // the waiter's wake-up (its atomic wait loses a notification).
      (void)wake_cv_.wait_for(lock, std::chrono::seconds(options_.interval_s), [this] { return wake_; });
      wake_ = false;
    }
    if (stop.stop_requested()) {
      return;
    }
    try {
      (void)run_once(stop);
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) {
        return;  // stopped in the middle of a scan
      }
      log().exception("цикл автопересканирования упал");
      emit("error", error_kind(e) + ": " + e.what());
    }
  }
}

std::vector<Result> AutoRescan::run_once(const std::stop_token& stop) {
  const int tick = ++ticks_;
  const bool quick = options_.full_every != 0 && tick % options_.full_every != 0;
  std::string country;
  pipeline::Discovery discover = pipeline::Discovery::Off;
  std::optional<HopProfile> hop;
  {
    const std::scoped_lock lock(settings_mutex_);
    country = country_;
    discover = discover_ ? pipeline::Discovery::On : pipeline::Discovery::Off;
    hop = second_hop_;
  }

  emit("scanning", std::string(quick ? QUICK_PASS_MESSAGE : FULL_PASS_MESSAGE));
  std::vector<Result> results;
  try {
    results = watchdog_.nodes().scan(quick ? pipeline::ScanKind::Quick : pipeline::ScanKind::Full, discover, stop);
  } catch (const NothingToTest&) {
    // Nothing left to re-test (or nothing obtained): a full pass has to find some.
    results = watchdog_.nodes().scan(pipeline::ScanKind::Full, discover, stop);
  }

  PoolRequest pick;
  pick.top = options_.top;
  pick.prefer = options_.prefer;
  pick.exclude = options_.exclude;
  pick.country = country;
  pick.results = results;
  pick.need_udp = hop.has_value();
  Pool pool = watchdog_.pick_pool(pick);

  const auto live = std::count_if(results.begin(), results.end(), [](const Result& r) { return r.alive; });
  emit("done", "живых " + std::to_string(live) + " из " + std::to_string(results.size()));

  if (!pool.members.empty()) {
    reconnect_if_needed(results, pool, hop, country, stop);
  }
  return std::move(pool.members);
}

void AutoRescan::reconnect_if_needed(const std::vector<Result>& pass_results, const Pool& pool,
                                     const std::optional<HopProfile>& hop, const std::string& country,
                                     const std::stop_token& stop) {
  {
    // The status is judged under the lock: a connect or a recovery that
    // ran while this pass scanned has made the connection that counts.
    const std::optional<ChangeLock::Hold> turn = watchdog_.changes().hold(stop);
    if (!turn) {
      return;
    }
    const Session session = session_of(watchdog_.connection().status());
    if (!session.running || session.endpoints.empty()) {
      return;  // nothing to move, or a block, which only the health watch lifts
    }
    std::unordered_set<std::string> live;
    for (const Result& result : pass_results) {
      if (result.alive) {
        live.insert(result.endpoint);
      }
    }
    // An endpoint this pass did not test counts as dead.
    const auto survivors = static_cast<std::size_t>(std::count_if(
        session.endpoints.begin(), session.endpoints.end(), [&](const std::string& e) { return live.contains(e); }));
    if (survivors * 2 >= session.endpoints.size()) {
      return;
    }

    const connector::SystemProxyUse proxy =
        session.system_proxy ? connector::SystemProxyUse::Set : connector::SystemProxyUse::Leave;
    (void)watchdog_.connection().start(pool_nodes(pool.members), pool_start(session.port, session.mode, proxy, hop));
  }
  emit("reconnected",
       pool.left_country ? country_unavailable_message(country) : "переключился на " + pool.members.front().endpoint);
}

}  // namespace brisvane::supervision
