// The scheduler over fakes of the cache and scans, the connection and the
// probes: the interval setting, the quick/full rhythm, when a pass moves the
// connection and how, and the loop's wake, stop and failures.

#include "supervision/auto_rescan.h"

#include "async/cancelled.h"
#include "core/errors.h"
#include "supervision_fakes.h"
#include "support/fake_clock.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::supervision {
namespace {

using pipeline::ScanKind;
using testing::live_result;
using testing::wait_until;
using Events = std::vector<std::pair<std::string, std::string>>;

class AutoRescanTest : public ::testing::Test {
 protected:
  testing::FakeNodeSource nodes_;
  testing::FakeConnection connection_;
  testing::FakeProbe probe_;
  testing::FakeClock clock_;
  ChangeLock changes_;
  Watchdog watchdog_{nodes_, connection_, probe_, clock_, changes_};
  testing::EventLog events_;

  RescanOptions options(int full_every = 0) {
    RescanOptions options;
    options.top = 3;
    options.full_every = full_every;
    options.on_event = events_.callback();
    return options;
  }
  // Endpoints 10.{tag}.0.i:443, i from 1, latency rising.
  static std::vector<std::string> endpoints(int tag, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back("10." + std::to_string(tag) + ".0." + std::to_string(i) + ":443");
    }
    return out;
  }
  static std::vector<Result> results(const std::vector<std::string>& at, bool alive = true,
                                     const std::string& country = "NL", double latency = 100.0) {
    std::vector<Result> out;
    for (const std::string& endpoint : at) {
      Result result = live_result(endpoint, country, latency += 1.0);
      result.alive = alive;
      out.push_back(result);
    }
    return out;
  }
  template <typename T>
  static std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // A running session over `at`, with the record's own members.
  static Json session(const std::vector<std::string>& at, Json members = Json::object()) {
    Json nodes = Json::array();
    for (const std::string& endpoint : at) {
      nodes.push_back(Json::object({{"name", "node " + endpoint}, {"endpoint", endpoint}, {"protocol", "vless"}}));
    }
    Json record = Json::object({{"pid", 4242},
                                {"port", 12080},
                                {"mode", "proxy"},
                                {"nodes", nodes},
                                {"blocking", at.empty()},
                                {"system_proxy", true}});
    for (const auto& [key, value] : members.items()) {
      if (value.is_null()) {
        record.erase(key);
      } else {
        record[key] = value;
      }
    }
    return record;
  }
  void scan_answers(const std::vector<Result>& answer) {
    nodes_.queue_scan([answer](ScanKind) { return answer; });
  }
  static std::vector<std::string> endpoints_of(const std::vector<Result>& pool) {
    std::vector<std::string> out;
    for (const Result& member : pool) {
      out.push_back(member.endpoint);
    }
    return out;
  }
};

TEST(ParseInterval, ReadsANumberWithAnOptionalUnit) {
  const struct {
    const char* text;
    int seconds;
  } cases[] = {
      {"30m", 1800},     {"2h", 7200},
      {"90s", 90},       {"45", 2700},
      {" 1.5H ", 5400},  {"0.5", 60},
      {"10s", 60},       {"1.5 h", 5400},
      {"90.9s", 90},     {"-5m", 60},
      {"-1e300s", 60},   {"1e3s", 1000},
      {"+2m", 120},      {"2147483647s", 2147483647},
      {"\t120S\n", 120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_interval(c.text), c.seconds) << c.text;
  }
}

TEST(ParseInterval, RefusesTextThatIsNoFiniteNumberOfSeconds) {
  for (const char* text :
       {"", "   ", "m", "abc", "5min", "1 5m", "0x10", "inf", "nans", "-inf", "+-5", "2147483648s", "1e9h"}) {
    EXPECT_THROW((void)parse_interval(text), ValueError) << text;
  }
}

TEST_F(AutoRescanTest, FullEveryDecidesWhichPassesAreFull) {
  const struct {
    int full_every;
    std::vector<ScanKind> kinds;
  } cases[] = {
      {4, {ScanKind::Quick, ScanKind::Quick, ScanKind::Quick, ScanKind::Full, ScanKind::Quick}},
      {0, {ScanKind::Full, ScanKind::Full, ScanKind::Full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_every);
    AutoRescan rescan(watchdog_, options(c.full_every));
    const std::size_t scans_before = nodes_.scan_kinds().size();
    const std::size_t events_before = events_.events().size();
    std::vector<std::string> shown;
    for (const ScanKind kind : c.kinds) {
      scan_answers(results(endpoints(1, 2)));
      (void)rescan.run_once();
      shown.push_back(std::string(kind == ScanKind::Quick ? QUICK_PASS_MESSAGE : FULL_PASS_MESSAGE));
    }
    const std::vector<ScanKind> kinds = nodes_.scan_kinds();
    EXPECT_EQ(std::vector<ScanKind>(kinds.begin() + static_cast<std::ptrdiff_t>(scans_before), kinds.end()), c.kinds);
    std::vector<std::string> scanning;
    const Events events = events_.events();
    for (std::size_t i = events_before; i < events.size(); ++i) {
      if (events[i].first == "scanning") {
        scanning.push_back(events[i].second);
      }
    }
    EXPECT_EQ(scanning, shown);
    EXPECT_EQ(rescan.ticks(), static_cast<int>(c.kinds.size()));
  }
}

TEST_F(AutoRescanTest, AQuickPassWithNothingToTestBecomesFullInTheSameTick) {
  AutoRescan rescan(watchdog_, options(4));
  nodes_.queue_scan([](ScanKind) -> std::vector<Result> { throw NothingToTest("в кеше нет живых узлов"); });
  scan_answers(concat(results(endpoints(1, 2)), results(endpoints(2, 1), false)));

  EXPECT_EQ(endpoints_of(rescan.run_once()), endpoints(1, 2));
  EXPECT_EQ(nodes_.scan_kinds(), (std::vector<ScanKind>{ScanKind::Quick, ScanKind::Full}));
  EXPECT_EQ(rescan.ticks(), 1);
  EXPECT_EQ(events_.events(), (Events{{"scanning", std::string(QUICK_PASS_MESSAGE)}, {"done", "живых 2 из 3"}}));

  // When the full run has nothing either, the pass ends with its failure.
  EXPECT_THROW((void)rescan.run_once(), NothingToTest);  // the fake's empty queue
  EXPECT_EQ(nodes_.scan_kinds().size(), 4U);
  EXPECT_EQ(rescan.ticks(), 2);
}

TEST_F(AutoRescanTest, APoolMovesOnlyWhenFewerThanHalfOfItSurvivedThePass) {
  const std::vector<std::string> old_pool = endpoints(1, 8);
  const struct {
    const char* name;
    int live, dead, untested;
    bool moves;
  } cases[] = {
      {"half alive stays", 4, 4, 0, false},
      {"three of eight alive moves", 3, 5, 0, true},
      {"untested endpoints count as dead", 3, 0, 5, true},
      {"half alive, the rest untested, stays", 4, 0, 4, false},
  };
  AutoRescan rescan(watchdog_, options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection_.set_record(session(old_pool, Json::object({{"port", 23456}, {"mode", "tun"}})));
    const auto from = old_pool.begin();
    std::vector<Result> pass = results(std::vector<std::string>(from, from + c.live), true, "NL", 300.0);
    pass = concat(pass, results(std::vector<std::string>(from + c.live, from + c.live + c.dead), false));
    pass = concat(pass, results(endpoints(2, 4), true, "NL", 10.0));  // fresh and faster
    scan_answers(pass);
    const std::size_t starts_before = connection_.starts().size();

    const std::vector<Result> pool = rescan.run_once();
    EXPECT_EQ(endpoints_of(pool), (std::vector<std::string>{"10.2.0.1:443", "10.2.0.2:443", "10.2.0.3:443"}));
    const std::vector<testing::FakeConnection::Start> starts = connection_.starts();
    ASSERT_EQ(starts.size() - starts_before, c.moves ? 1U : 0U);
    if (c.moves) {
      EXPECT_EQ(starts.back().endpoints, endpoints_of(pool));
      EXPECT_EQ(starts.back().options.port, 23456);
      EXPECT_EQ(starts.back().options.mode, "tun");
      EXPECT_EQ(events_.kinds().back(), "reconnected");
    }
  }
  EXPECT_EQ(probe_.alive_probes(), 0U);  // no traffic check follows a move
}

TEST_F(AutoRescanTest, AMoveKeepsTheSessionsPortModeAndSystemProxyAndBringsTheSecondHop) {
  const struct {
    Json members;
    std::uint16_t port;
    std::string mode;
    connector::SystemProxyUse system_proxy;
    bool second_hop;
  } cases[] = {
      {Json::object({{"port", 12081}, {"mode", "tun"}, {"system_proxy", true}}), 12081, "tun",
       connector::SystemProxyUse::Set, false},
      {Json::object({{"mode", nullptr}, {"system_proxy", nullptr}}), 12080, "proxy", connector::SystemProxyUse::Leave,
       false},
      {Json::object({{"system_proxy", false}}), 12080, "proxy", connector::SystemProxyUse::Leave, true},
  };
  AutoRescan rescan(watchdog_, options());
  HopProfile hop;
  hop.peer_host = "162.159.192.1";
  hop.peer_port = 2408;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members.dump());
    rescan.set_second_hop(c.second_hop ? std::optional(hop) : std::nullopt);
    connection_.set_record(session(endpoints(1, 2), c.members));
    std::vector<Result> pass = results(endpoints(2, 4), true, "NL", 10.0);
    pass[0].udp_ok = false;  // no pool member with a second hop
    scan_answers(pass);

    (void)rescan.run_once();
    const testing::FakeConnection::Start start = connection_.starts().back();
    EXPECT_EQ(start.options.port, c.port);
    EXPECT_EQ(start.options.mode, c.mode);
    EXPECT_EQ(start.options.system_proxy, c.system_proxy);
    if (c.second_hop) {
      EXPECT_EQ(start.endpoints, (std::vector<std::string>{"10.2.0.2:443", "10.2.0.3:443", "10.2.0.4:443"}));
      EXPECT_EQ(start.options.second_hop, hop.endpoint(engine::TAG_AUTO));
    } else {
      EXPECT_EQ(start.endpoints, (std::vector<std::string>{"10.2.0.1:443", "10.2.0.2:443", "10.2.0.3:443"}));
      EXPECT_FALSE(start.options.second_hop);
    }
  }
}

TEST_F(AutoRescanTest, AMoveTellsWhereItWentOrThatTheCountryHadNone) {
  const struct {
    std::string country;
    std::string message;
  } cases[] = {
      {"", "переключился на 10.2.0.1:443"},
      {"nl", "переключился на 10.2.0.1:443"},
      {"DE", country_unavailable_message("DE")},
  };
  AutoRescan rescan(watchdog_, options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    rescan.set_country(c.country);
    connection_.set_record(session(endpoints(1, 2)));
    scan_answers(concat(results(endpoints(2, 3), true, "NL", 10.0), results(endpoints(1, 2), false)));
    (void)rescan.run_once();
    const Events events = events_.events();
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[events.size() - 2], (std::pair<std::string, std::string>{"done", "живых 3 из 5"}));
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"reconnected", c.message}));
  }
}

TEST_F(AutoRescanTest, NoMoveWithoutAWorkingPoolOnEitherSide) {
  const std::vector<std::string> old_pool = endpoints(1, 4);
  const struct {
    const char* name;
    Json record;
    bool engine_running;
    std::vector<Result> pass;
  } cases[] = {
      {"no connection", nullptr, false, results(endpoints(2, 3))},
      {"a blocking session", session({}), true, results(endpoints(2, 3))},
      {"an engine that died", session(old_pool), false, results(endpoints(2, 3))},
      {"an empty new pool", session(old_pool), true, results(concat(endpoints(1, 4), endpoints(2, 3)), false)},
  };
  AutoRescan rescan(watchdog_, options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection_.set_record(c.record, c.engine_running);
    scan_answers(c.pass);
    (void)rescan.run_once();
    EXPECT_TRUE(connection_.starts().empty());
    EXPECT_EQ(events_.kinds().back(), "done");
  }
}

TEST_F(AutoRescanTest, TheMoveJudgesTheConnectionThatHoldsAfterAnotherChange) {
  // Another change (a connect) holds the lock while the pass scans and
  // after; when it lets go, its new connection is what the pass judges.
  connection_.set_record(session(endpoints(1, 4)));
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool go = false;
  std::jthread connect([&] {
    std::optional<ChangeLock::Hold> turn = changes_.hold();
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
    connection_.set_record(session(endpoints(2, 3)));
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  AutoRescan rescan(watchdog_, options());
  scan_answers(concat(results(endpoints(2, 3)), results(endpoints(1, 4), false)));
  std::jthread pass([&] { (void)rescan.run_once(); });

  ASSERT_TRUE(wait_until([&] { return events_.kinds().size() == 2; }));  // "done": the scan is over
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(connection_.status_reads(), 0);  // no look at the connection before the turn
  {
    const std::scoped_lock lock(mutex);
    go = true;
  }
  changed.notify_all();
  pass.join();
  EXPECT_EQ(connection_.status_reads(), 1);
  EXPECT_TRUE(connection_.starts().empty());
}

TEST_F(AutoRescanTest, AThrowingListenerNeitherEndsAPassNorEscapes) {
  RescanOptions opts = options();
  opts.on_event = [](const std::string&, const std::string&) { throw RuntimeError("слушатель упал"); };
  AutoRescan rescan(watchdog_, opts);
  connection_.set_record(session(endpoints(1, 2)));
  scan_answers(results(endpoints(2, 3)));
  EXPECT_EQ(rescan.run_once().size(), 3U);
  EXPECT_EQ(connection_.starts().size(), 1U);
}

TEST_F(AutoRescanTest, TriggerNowRunsAPassAtOnceAndStopEndsTheWait) {
  RescanOptions opts = options(4);
  opts.interval_s = 1800;
  AutoRescan rescan(watchdog_, opts);
  rescan.start();
  EXPECT_TRUE(rescan.running());

  for (const bool discover : {true, false}) {
    rescan.set_discover(discover);
    scan_answers(results(endpoints(1, 2)));
    const std::size_t before = events_.events().size();
    rescan.trigger_now();
    ASSERT_TRUE(wait_until([&] { return events_.events().size() == before + 2; }));
  }
  EXPECT_EQ(nodes_.scan_discovery(),
            (std::vector<pipeline::Discovery>{pipeline::Discovery::On, pipeline::Discovery::Off}));

  const auto asked = std::chrono::steady_clock::now();
  rescan.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_FALSE(rescan.running());

  // The counter goes on after a restart: the third pass is still quick, the fourth full.
  rescan.start();
  for (int pass = 0; pass < 2; ++pass) {
    scan_answers(results(endpoints(1, 2)));
    rescan.trigger_now();
    ASSERT_TRUE(wait_until([&] { return nodes_.scan_kinds().size() == 3U + pass; }));
  }
  EXPECT_EQ(nodes_.scan_kinds(),
            (std::vector<ScanKind>{ScanKind::Quick, ScanKind::Quick, ScanKind::Quick, ScanKind::Full}));
}

TEST_F(AutoRescanTest, APassStartsByItselfWhenTheIntervalEnds) {
  RescanOptions opts = options();
  opts.interval_s = 1;
  AutoRescan rescan(watchdog_, opts);
  scan_answers(results(endpoints(1, 2)));
  const auto started = std::chrono::steady_clock::now();
  rescan.start();
  ASSERT_TRUE(wait_until([&] { return nodes_.scan_kinds().size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_F(AutoRescanTest, StopCancelsAPassInTheMiddleOfItsScan) {
  RescanOptions opts = options();
  opts.interval_s = 1800;
  AutoRescan rescan(watchdog_, opts);
  nodes_.queue_stoppable_scan([](ScanKind, const std::stop_token& stop) -> std::vector<Result> {
    // Polled: a stop callback's race with its own end can hang the Windows
    // toolchain's libstdc++ (see HealthWatch::loop).
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw async::Cancelled();
  });
  rescan.start();
  rescan.trigger_now();
  ASSERT_TRUE(wait_until([&] { return nodes_.scan_kinds().size() == 1; }));

  const auto asked = std::chrono::steady_clock::now();
  rescan.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_FALSE(rescan.running());
  EXPECT_EQ(events_.kinds(), std::vector<std::string>{"scanning"});  // a stop is no failure
}

TEST_F(AutoRescanTest, AFailedPassIsReportedAndTheLoopGoesOn) {
  RescanOptions opts = options();
  opts.interval_s = 1800;
  AutoRescan rescan(watchdog_, opts);
  nodes_.queue_scan([](ScanKind) -> std::vector<Result> { throw EngineMissing("движок не установлен"); });
  rescan.start();
  rescan.trigger_now();
  ASSERT_TRUE(wait_until([&] { return events_.kinds().size() == 2; }));
  EXPECT_EQ(events_.events().back(),
            (std::pair<std::string, std::string>{"error", "EngineMissing: движок не установлен"}));
  EXPECT_EQ(nodes_.scan_kinds().size(), 1U);  // only nothing-to-test earns a second run

  scan_answers(results(endpoints(1, 2)));
  rescan.trigger_now();
  ASSERT_TRUE(wait_until([&] { return events_.kinds().size() == 4; }));
  EXPECT_EQ(events_.kinds().back(), "done");
  EXPECT_TRUE(rescan.running());
}

}  // namespace
}  // namespace brisvane::supervision
