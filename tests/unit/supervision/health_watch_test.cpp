// The health watch over fakes of the cache, the connection and the probes;
// the fake clock makes the pauses instant, except where the loop itself
// runs on its thread.

#include "supervision/health_watch.h"

#include "core/errors.h"
#include "supervision/locations.h"
#include "supervision_fakes.h"
#include "support/fake_clock.h"
#include "support/process_log.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::supervision {
namespace {

using testing::live_result;
using Events = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

const std::string BLOCKED =
    "VPN не отвечает — интернет перекрыт, чтобы не выдать настоящий IP. Ищу живые узлы; можно нажать «Обновить "
    "узлы» или отключить VPN";
const std::string BLOCK_LIFTED = "Живые узлы нашлись — блокировка снята, VPN снова работает";

// n results of `country`, endpoints 10.0.{tag}.i:443.
std::vector<Result> results(const std::string& country, int n, int tag) {
  std::vector<Result> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(
        live_result("10.0." + std::to_string(tag) + "." + std::to_string(i) + ":443", country, 100.0 + tag * 10 + i));
  }
  return out;
}

// The fakes a watch acts through, and shorthands for what it did.
struct World {
  testing::FakeNodeSource nodes;
  testing::FakeConnection connection;
  testing::FakeProbe probe;
  testing::FakeClock clock;
  ChangeLock changes;
  Watchdog watchdog{nodes, connection, probe, clock, changes};
  testing::EventLog events;

  WatchOptions options(int failures_before_action = 2) {
    WatchOptions options;
    options.top = 2;
    options.failures_before_action = failures_before_action;
    options.on_event = events.callback();
    return options;
  }

  // A session record as the connector writes it.
  static Json record(const std::vector<std::string>& endpoints, bool blocking = false, std::uint16_t port = 12080,
                     const std::string& mode = "proxy", int pid = 500) {
    Json nodes = Json::array();
    for (const std::string& endpoint : endpoints) {
      nodes.push_back(Json::object({{"name", "node " + endpoint}, {"endpoint", endpoint}, {"protocol", "vless"}}));
    }
    return Json::object({{"pid", pid},
                         {"port", port},
                         {"mode", mode},
                         {"started_at", 1'700'000'000.0 + pid},
                         {"nodes", nodes},
                         {"blocking", blocking},
                         {"system_proxy", mode == "proxy"},
                         {"previous_proxy", nullptr}});
  }
  void connect(const std::vector<std::string>& endpoints, bool running = true) {
    connection.set_record(record(endpoints), running);
  }

  // Traffic passes exactly while a working pool holding one of `live` runs.
  void alive_through(std::set<std::string> live) {
    probe.set_alive_rule([this, live = std::move(live)](std::uint16_t) {
      const Json current = connection.record();
      if (current.is_null() || current["blocking"].get<bool>()) {
        return false;
      }
      for (const Json& node : current["nodes"]) {
        if (live.contains(node["endpoint"].get<std::string>())) {
          return true;
        }
      }
      return false;
    });
  }

  // What the watch started, in turn: "block" or the pool's endpoints.
  [[nodiscard]] std::vector<std::string> moves() const {
    std::vector<std::string> out;
    for (const auto& start : connection.starts()) {
      std::string pool;
      for (const std::string& endpoint : start.endpoints) {
        pool += (pool.empty() ? "" : " ") + endpoint;
      }
      out.push_back(start.blocking ? "block" : pool);
    }
    return out;
  }
};

class HealthWatchTest : public ::testing::Test, public World {};

TEST_F(HealthWatchTest, NoConnectionIsHealthyWithoutAProbe) {
  HealthWatch watch(watchdog, options());
  EXPECT_TRUE(watch.check_once());
  EXPECT_EQ(probe.alive_probes(), 0U);
  EXPECT_TRUE(moves().empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(HealthWatchTest, ADeadEngineIsReplacedAtTheFirstCheck) {
  nodes.set_cache(results("DE", 4, 1));
  connect({"10.0.1.1:443", "10.0.1.2:443"}, /*running=*/false);
  const testing::LogMark mark;
  HealthWatch watch(watchdog, options());

  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(moves(), std::vector<std::string>{"10.0.1.3:443 10.0.1.4:443"});
  EXPECT_EQ(events.events(), (Events{{"recovered", "Узлы отвалились — переключился на 10.0.1.3:443"}}));
  const std::string log = mark.since();
  EXPECT_NE(log.find("восстановление: было 10.0.1.1:443, 10.0.1.2:443, кандидатов 2, страна авто\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("восстановлено через 10.0.1.3:443"), std::string::npos) << log;
}

TEST_F(HealthWatchTest, OneFailedCheckWaitsAPassResetsTwoInARowRecover) {
  nodes.set_cache(results("DE", 4, 1));
  connect({"10.0.1.1:443", "10.0.1.2:443"});
  HealthWatch watch(watchdog, options());
  const testing::LogMark mark;

  probe.queue_alive({false, false});
  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(watch.failures(), 1);
  EXPECT_EQ(watch.history(), std::vector<bool>{false});
  EXPECT_EQ(clock.elapsed(), 3s);  // the pause before the second probe
  EXPECT_EQ(probe.alive_timeouts(), (std::vector<Seconds>{ALIVE_TIMEOUT, ALIVE_TIMEOUT}));
  EXPECT_NE(mark.since().find("трафик не проходит через 127.0.0.1:12080 (подряд: 1, плохих 1 из 1)"),
            std::string::npos);

  probe.queue_alive({false, true});  // the second probe passes
  EXPECT_TRUE(watch.check_once());
  EXPECT_EQ(watch.failures(), 0);
  EXPECT_EQ(watch.history(), (std::vector<bool>{false, true}));

  probe.queue_alive({false, false, false, false});
  EXPECT_FALSE(watch.check_once());
  EXPECT_TRUE(moves().empty());
  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(moves(), std::vector<std::string>{"10.0.1.3:443 10.0.1.4:443"});
  EXPECT_EQ(watch.failures(), 0);
  EXPECT_TRUE(watch.history().empty());
}

TEST(HealthWatchFlapping, ThreeBadInAFullWindowRecoverWithoutTwoInARow) {
  struct Case {
    std::string outcomes;  // one letter a check: good or bad
    bool recovers_at_last;
  } cases[] = {{"bgbgb", true}, {"ggbgb", false}};
  for (const Case& c : cases) {
    World w;
    w.nodes.set_cache(results("DE", 4, 1));
    w.connect({"10.0.1.1:443", "10.0.1.2:443"});
    HealthWatch watch(w.watchdog, w.options());
    const testing::LogMark mark;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      if (c.outcomes[i] == 'g') {
        w.probe.queue_alive({true});
      } else {
        w.probe.queue_alive({false, false});
      }
      (void)watch.check_once();
      const bool last = i + 1 == c.outcomes.size();
      EXPECT_EQ(w.moves().size(), last && c.recovers_at_last ? 1U : 0U) << c.outcomes << " at " << i;
    }
    if (c.recovers_at_last) {
      EXPECT_NE(mark.since().find("соединение мерцает — меняю узлы, не дожидаясь полного отказа"), std::string::npos);
    }
  }
}

TEST_F(HealthWatchTest, KillSwitchBlocksOnceKeepsTheBlockQuietAndBlocksAgainAfterAFailedPool) {
  connect({"10.0.1.1:443"});
  probe.set_alive_by_default(false);
  HealthWatch watch(watchdog, options(1));

  EXPECT_FALSE(watch.check_once());  // no candidates: the block
  EXPECT_EQ(moves(), std::vector<std::string>{"block"});
  EXPECT_EQ(events.events(), (Events{{"blocked", BLOCKED}}));
  EXPECT_EQ(connection.starts()[0].options.port, 12080);
  EXPECT_EQ(connection.starts()[0].options.system_proxy, connector::SystemProxyUse::Set);

  EXPECT_FALSE(watch.check_once());  // still none: the block stays, quietly
  EXPECT_EQ(moves().size(), 1U);
  EXPECT_EQ(events.events().size(), 1U);

  nodes.set_cache(results("DE", 1, 2));  // a pool that passes nothing
  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(moves(), (std::vector<std::string>{"block", "10.0.2.1:443", "block"}));
  EXPECT_EQ(events.events(), (Events{{"blocked", BLOCKED}, {"blocked", BLOCKED}}));
}

TEST(HealthWatchRecovered, OneEventSaysWhatTheNewPoolIs) {
  struct Case {
    bool from_block;
    std::string country;
    std::pair<std::string, std::string> event;
  } cases[] = {
      {true, "DE", {"recovered", BLOCK_LIFTED}},  // lifted, though the pool left Germany
      {false, "DE", {"country_fallback", country_unavailable_message("DE")}},
      {false, "", {"recovered", "Узлы отвалились — переключился на 10.0.2.1:443"}},
  };
  for (const Case& c : cases) {
    World w;
    w.nodes.set_cache(results("NL", 2, 2));
    w.connection.set_record(World::record(
        c.from_block ? std::vector<std::string>{} : std::vector<std::string>{"10.0.1.1:443"}, c.from_block));
    w.alive_through({"10.0.2.1:443"});
    HealthWatch watch(w.watchdog, w.options(1));
    watch.set_country(c.country);

    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(w.moves(), std::vector<std::string>{"10.0.2.1:443 10.0.2.2:443"});
    EXPECT_EQ(w.events.events(), Events{c.event}) << c.from_block << c.country;
  }
}

TEST(HealthWatchDirect, WithoutKillSwitchGoesDirectUnlessTheStopIsRefused) {
  struct Case {
    bool refused;
    std::pair<std::string, std::string> event;
  } cases[] = {
      {false, {"fallback", "VPN не отвечает — отключил его, интернет работает напрямую. Нажми «Пересканировать»"}},
      {true, {"error", "VPN не отвечает, а снять его без прав администратора нельзя"}},
  };
  for (const Case& c : cases) {
    World w;
    w.connection.set_record(World::record({"10.0.1.1:443"}, false, 12080, "tun"));
    w.probe.set_alive_by_default(false);
    w.connection.refuse_stop(c.refused);
    HealthWatch watch(w.watchdog, w.options(1));
    watch.set_kill_switch(false);

    EXPECT_FALSE(watch.check_once());
    EXPECT_EQ(w.events.events(), Events{c.event});
    EXPECT_EQ(w.connection.stops(), 1);
    EXPECT_TRUE(w.moves().empty());
    EXPECT_EQ(w.connection.record().is_null(), !c.refused);
  }
}

TEST_F(HealthWatchTest, AFailedBlockIsReportedAndTriedAgain) {
  connect({"10.0.1.1:443"}, /*running=*/false);
  connection.fail_block(true);
  HealthWatch watch(watchdog, options());

  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(events.events(), (Events{{"error", "VPN не отвечает, а перекрыть интернет не вышло: порт занят"}}));
  EXPECT_EQ(connection.record()["pid"], 500);

  connection.fail_block(false);
  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(events.kinds(), (std::vector<std::string>{"error", "blocked"}));
  EXPECT_TRUE(connection.record()["blocking"].get<bool>());
}

TEST(HealthWatchRepair, TheNewPoolKeepsThePortTheModeAndTheSystemProxy) {
  struct Case {
    std::string name;
    Json record;  // null: an orphaned proxy on 12345
    std::uint16_t port;
    std::string mode;
    connector::SystemProxyUse proxy;
  } cases[] = {
      {"orphaned proxy", nullptr, 12345, "proxy", connector::SystemProxyUse::Set},
      {"tun", World::record({}, false, 13000, "tun"), 13000, "tun", connector::SystemProxyUse::Leave},
      {"browser only",
       [] {
         Json r = World::record({}, false, 12081);
         r["system_proxy"] = false;
         return r;
       }(),
       12081, "proxy", connector::SystemProxyUse::Leave},
      {"a bare record", Json::object({{"pid", 77}}), 12080, "proxy", connector::SystemProxyUse::Set},
  };
  for (const Case& c : cases) {
    World w;
    w.nodes.set_cache(results("DE", 2, 1));
    if (c.record.is_null()) {
      w.connection.set_orphaned_proxy(12345);
    } else {
      w.connection.set_record(c.record, /*running=*/false);
    }
    HealthWatch watch(w.watchdog, w.options());

    EXPECT_FALSE(watch.check_once()) << c.name;
    const auto starts = w.connection.starts();
    ASSERT_EQ(starts.size(), 1U) << c.name;
    EXPECT_EQ(starts[0].options.port, c.port) << c.name;
    EXPECT_EQ(starts[0].options.mode, c.mode) << c.name;
    EXPECT_EQ(starts[0].options.system_proxy, c.proxy) << c.name;
    EXPECT_EQ(w.probe.alive_ports(), (std::vector<std::uint16_t>{c.port, c.port})) << c.name;
    EXPECT_EQ(w.events.kinds(), std::vector<std::string>{"recovered"}) << c.name;
  }
}

TEST_F(HealthWatchTest, ASecondHopGoesWithTheNewPoolThroughUdpCapableNodes) {
  std::vector<Result> cache = results("DE", 3, 1);
  cache[0].udp_ok = false;
  cache[1].udp_ok.reset();
  nodes.set_cache(cache);
  connect({}, /*running=*/false);
  HealthWatch watch(watchdog, options());
  HopProfile hop;
  hop.peer_host = "192.0.2.9";
  hop.peer_port = 2408;
  watch.set_second_hop(hop);

  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(moves(), std::vector<std::string>{"10.0.1.2:443 10.0.1.3:443"});
  const auto starts = connection.starts();
  const auto& second_hop = starts[0].options.second_hop;
  ASSERT_TRUE(second_hop.has_value());
  EXPECT_EQ((*second_hop)["detour"], "auto");
}

TEST(HealthWatchStopping, AStopAfterTheNewPoolStartedLeavesItRunning) {
  for (const bool kill_switch : {true, false}) {
    World w;
    w.nodes.set_cache(results("DE", 2, 1));
    w.connect({"10.0.1.1:443"}, /*running=*/false);
    std::stop_source stop;
    // The owner stops the watch while the new pool's traffic is being checked.
    w.probe.set_alive_rule([&stop](std::uint16_t) {
      stop.request_stop();
      return false;
    });
    HealthWatch watch(w.watchdog, w.options());
    watch.set_kill_switch(kill_switch);

    (void)watch.check_once(stop.get_token());
    EXPECT_EQ(w.moves(), std::vector<std::string>{"10.0.1.2:443"}) << kill_switch;
    EXPECT_EQ(w.connection.stops(), 0) << kill_switch;
    EXPECT_TRUE(w.events.events().empty()) << kill_switch;
  }
}

// A probe that answers only once it is stopped, as a dead node's would
// after its timeout.
class HangingProbe final : public Probe {
 public:
  bool proxy_alive(std::uint16_t, Seconds, const std::stop_token& stop) override {
    entered_ = true;
    // Polled rather than woken by a stop callback, whose race with its own
    // end can hang the Windows toolchain's libstdc++ (see HealthWatch::loop).
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string exit_ip(std::uint16_t, Seconds, const std::stop_token&) override { return ""; }
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  std::atomic<bool> entered_{false};
};

TEST_F(HealthWatchTest, StopEndsTheLoopInTheMiddleOfAProbe) {
  HangingProbe hanging;
  Watchdog real_time(nodes, connection, hanging, system_clock(), changes);
  connect({"10.0.1.1:443"});
  WatchOptions asked = options();
  asked.interval = 20ms;
  HealthWatch watch(real_time, asked);

  watch.start();
  ASSERT_TRUE(testing::wait_until([&] { return hanging.entered(); }));
  const auto before = std::chrono::steady_clock::now();
  watch.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(watch.running());
  EXPECT_EQ(watch.failures(), 0);  // a probe cut short is no failure
  EXPECT_TRUE(moves().empty());
}

TEST_F(HealthWatchTest, ACheckStartingDuringAChangeIsSkipped) {
  connect({"10.0.1.1:443"});
  nodes.set_cache(results("DE", 2, 2));
  HealthWatch watch(watchdog, options());
  probe.queue_alive({false, false});
  (void)watch.check_once();

  {
    const auto change = changes.try_hold();
    ASSERT_TRUE(change.has_value());
    connection.set_engine_dead();  // half-way through the change
    EXPECT_TRUE(watch.check_once());
  }
  EXPECT_EQ(probe.alive_probes(), 2U);
  EXPECT_EQ(watch.failures(), 1);
  EXPECT_EQ(watch.history(), std::vector<bool>{false});
  EXPECT_TRUE(moves().empty());

  EXPECT_FALSE(watch.check_once());  // the change is over: the dead engine is replaced
  EXPECT_EQ(moves().size(), 1U);
}

TEST(HealthWatchOverlap, AConnectionChangedDuringTheProbesDropsTheOutcome) {
  enum class Change { Replaced, Disconnected, ReplacedByAnotherHolder };
  for (const Change change : {Change::Replaced, Change::Disconnected, Change::ReplacedByAnotherHolder}) {
    World w;
    w.nodes.set_cache(results("DE", 4, 1));
    w.connect({"10.0.1.1:443"});
    HealthWatch watch(w.watchdog, w.options());
    w.probe.queue_alive({false, false});
    (void)watch.check_once();  // one failure: the next would recover
    ASSERT_EQ(watch.failures(), 1);

    std::thread other;
    std::binary_semaphore holding(0);
    bool changed = false;
    bool probed_without_lock = false;
    w.probe.set_alive_rule([&](std::uint16_t) {
      if (!changed) {
        changed = true;
        probed_without_lock = w.changes.try_hold().has_value();
        if (change == Change::Replaced) {
          w.connection.set_record(World::record({"10.0.9.9:443"}, false, 12080, "proxy", 600));
        } else if (change == Change::Disconnected) {
          (void)w.connection.stop();
        } else {
          other = std::thread([&] {
            const auto turn = w.changes.hold();
            holding.release();
            std::this_thread::sleep_for(100ms);
            w.connection.set_record(World::record({"10.0.9.9:443"}, false, 12080, "proxy", 600));
          });
          holding.acquire();
        }
      }
      return false;
    });
    const testing::LogMark mark;

    EXPECT_TRUE(watch.check_once()) << static_cast<int>(change);
    if (other.joinable()) {
      other.join();
    }
    EXPECT_EQ(watch.failures(), 0) << static_cast<int>(change);
    EXPECT_TRUE(watch.history().empty()) << static_cast<int>(change);
    EXPECT_TRUE(w.moves().empty()) << static_cast<int>(change);
    EXPECT_NE(mark.since().find("подключение сменилось во время проверки — её итог не в счёт"), std::string::npos);
    EXPECT_TRUE(probed_without_lock) << static_cast<int>(change);
  }
}

TEST_F(HealthWatchTest, AThrowingListenerDisturbsNothing) {
  nodes.set_cache(results("DE", 2, 1));
  connect({}, /*running=*/false);
  WatchOptions asked = options();
  asked.on_event = [](const std::string&, const std::string&) { throw std::runtime_error("окно закрыто"); };
  HealthWatch watch(watchdog, asked);
  const testing::LogMark mark;

  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(moves().size(), 1U);
  EXPECT_TRUE(watch.check_once());  // the new pool is healthy
  EXPECT_NE(mark.since().find("обработчик события упал"), std::string::npos);
}

TEST_F(HealthWatchTest, TheLoopChecksOnItsIntervalAndOutlivesAFailedCheck) {
  Watchdog real_time(nodes, connection, probe, system_clock(), changes);
  connect({"10.0.1.1:443"});
  std::atomic<int> reads{0};
  connection.on_status([&reads] {
    if (reads++ == 0) {
      throw RuntimeError("сессия не читается");
    }
  });
  WatchOptions asked = options();
  asked.interval = 20ms;
  HealthWatch watch(real_time, asked);
  const testing::LogMark mark;

  EXPECT_FALSE(watch.running());
  watch.start();
  EXPECT_TRUE(watch.running());
  ASSERT_TRUE(testing::wait_until([&] { return probe.alive_probes() >= 3; }));
  watch.stop();
  EXPECT_FALSE(watch.running());
  EXPECT_EQ(events.events(), (Events{{"error", "RuntimeError: сессия не читается"}}));
  EXPECT_NE(mark.since().find("проверка здоровья упала"), std::string::npos);
  const std::size_t probed = probe.alive_probes();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe.alive_probes(), probed);

  watch.start();  // and again, as after a restart of the owner
  EXPECT_TRUE(testing::wait_until([&] { return probe.alive_probes() > probed; }));
  watch.stop();
}

}  // namespace
}  // namespace brisvane::supervision
