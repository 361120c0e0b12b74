// The health watch against a lab world: nodes killed, revived and made to
// flap through the world's control channel while real traffic goes through
// the stand-in engine; the kill switch proved with the world's canary.

#include "supervision_lab.h"
#include "world_suite.h"

#include "net/http_client.h"
#include "supervision/health_watch.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::lab {
namespace {

using namespace std::chrono_literals;

class HealthWatchLab : public WorldSuite<HealthWatchLab> {
 public:
  static LabWorldOptions world_options() { return sized(40); }

 protected:
  static std::vector<const LabNode*> working() { return world_->description().with_fault("none"); }
  static std::vector<const LabNode*> first(std::size_t count) {
    std::vector<const LabNode*> nodes = working();
    nodes.resize(std::min(count, nodes.size()));
    return nodes;
  }
  static void kill(const std::vector<const LabNode*>& nodes) {
    for (const LabNode* node : nodes) {
      (void)world_->kill_node(node->id);
    }
  }
  static void revive(const std::vector<const LabNode*>& nodes) {
    for (const LabNode* node : nodes) {
      (void)world_->revive_node(node->id);
    }
  }

  // Connected through a verified pool of `top` of the cached nodes.
  void connect(std::size_t top) {
    supervision::ConnectRequest request = lab_.request(top);
    (void)lab_.watchdog().connect_verified(request);
  }
  supervision::WatchOptions watch_options(bool kill_switch, std::size_t top) {
    supervision::WatchOptions options;
    options.interval = supervision::Seconds(0.3);
    options.top = top;
    options.on_event = events_.callback();
    options.kill_switch = kill_switch;
    return options;
  }
  bool wait_for_event(const std::string& kind, std::chrono::seconds limit = 90s) {
    return testing::wait_until([&] { return events_.first(kind).has_value(); }, limit);
  }
  bool healthy() { return status_through(lab_.port(), lab_.env().health_url, 5.0) == 204; }

  SupervisionLab lab_{*world_};
  TimedEvents events_;
};

TEST_F(HealthWatchLab, ADeadPoolIsReplacedByUntriedNodes) {
  lab_.cache(first(8));
  connect(3);
  const std::vector<const LabNode*> before = lab_.pool_nodes();
  supervision::HealthWatch watch(lab_.watchdog(), watch_options(true, 3));
  watch.start();

  kill(before);
  ASSERT_TRUE(wait_for_event("recovered")) << ::testing::PrintToString(events_.kinds());
  const std::vector<const LabNode*> after = lab_.pool_nodes();
  ASSERT_FALSE(after.empty());
  for (const LabNode* node : after) {
    EXPECT_TRUE(std::find(before.begin(), before.end(), node) == before.end()) << node->id;
  }
  EXPECT_EQ(events_.first("recovered")->message, "Узлы отвалились — переключился на " + lab_.pool().front());
  EXPECT_TRUE(healthy());
  EXPECT_EQ(lab_.system_proxy().local_target(), lab_.port());
  watch.stop();
}

TEST_F(HealthWatchLab, APoolThatFlapsIsReplacedAtTheThirdBadCheckOfFive) {
  lab_.cache(first(8));
  connect(3);
  const std::vector<const LabNode*> before = lab_.pool_nodes();
  supervision::HealthWatch watch(lab_.watchdog(), watch_options(true, 3));

  // Bad, good, bad, good: never two failures in a row, nothing done yet.
  for (int round = 0; round < 2; ++round) {
    kill(before);
    EXPECT_FALSE(watch.check_once());
    revive(before);
    EXPECT_TRUE(watch.check_once());
  }
  EXPECT_EQ(lab_.pool_nodes(), before);
  // The fifth, bad: three of the last five failed.
  kill(before);
  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(events_.kinds(), std::vector<std::string>{"recovered"});
  for (const LabNode* node : lab_.pool_nodes()) {
    EXPECT_TRUE(std::find(before.begin(), before.end(), node) == before.end()) << node->id;
  }
  EXPECT_TRUE(healthy());
}

// Requests through the local port in a loop, to the canary by its address,
// until stopped.
class TrafficLoop {
 public:
  TrafficLoop(std::uint16_t port, std::string url)
      : thread_([port, url = std::move(url), this](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            (void)status_through(port, url + "loop?n=" + std::to_string(sent_++), 2.0);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  [[nodiscard]] int sent() const { return sent_.load(); }

 private:
  std::atomic<int> sent_{0};
  std::jthread thread_;
};

TEST_F(HealthWatchLab, TheKillSwitchLetsNothingOutUntilAWorkingPoolIsBack) {
  const std::vector<const LabNode*> cached = first(4);
  lab_.cache(cached);
  connect(2);
  supervision::HealthWatch watch(lab_.watchdog(), watch_options(true, 2));
  TrafficLoop traffic(lab_.port(), world_->description().canary_url);
  ASSERT_TRUE(testing::wait_until([&] { return !world_->canary_requests().empty(); }, 20s));
  watch.start();

  // Every cached node dies: the recovery finds none that works and blocks.
  kill(cached);
  const double killed_at = system_clock().wall_seconds();
  ASSERT_TRUE(wait_for_event("blocked")) << ::testing::PrintToString(events_.kinds());
  EXPECT_EQ(events_.first("blocked")->message,
            "VPN не отвечает — интернет перекрыт, чтобы не выдать настоящий IP. Ищу живые узлы; можно нажать "
            "«Обновить узлы» или отключить VPN");
  const Json blocked = lab_.connector().status();
  EXPECT_EQ(blocked["blocking"], true);
  EXPECT_EQ(blocked["running"], true);
  EXPECT_EQ(lab_.system_proxy().local_target(), lab_.port());  // traffic still comes here, and is refused
  const int sent_before = traffic.sent();
  std::this_thread::sleep_for(3s);
  EXPECT_GT(traffic.sent(), sent_before);  // the loop went on, against the block

  // The nodes come back: the block is lifted by itself.
  const double revived_at = system_clock().wall_seconds();
  revive(cached);
  ASSERT_TRUE(wait_for_event("recovered")) << ::testing::PrintToString(events_.kinds());
  EXPECT_EQ(events_.first("recovered")->message, "Живые узлы нашлись — блокировка снята, VPN снова работает");
  const Json working_again = lab_.connector().status();
  EXPECT_EQ(working_again["blocking"], false);
  const double reconnected_at = working_again["started_at"].get<double>();
  watch.stop();

  // From the kill until the new pool's record, nothing reached the canary
  // but through the new pool's nodes (which carry from the moment the new
  // engine listens, a little before its record is written): not directly
  // from this machine, whose address is the home address, and not
  // through anything while the block stood.
  std::set<std::string> new_exits;
  for (const LabNode* node : lab_.pool_nodes()) {
    new_exits.insert(node->expect.exit_ip.value_or("?"));
  }
  std::vector<std::string> leaked;
  int home = 0;
  for (const CanaryRequest& request : world_->canary_requests()) {
    home += request.source == world_->description().home_address ? 1 : 0;
    const bool in_window = request.at > killed_at && request.at < reconnected_at;
    if (in_window && (!new_exits.contains(request.source) || request.at < revived_at)) {
      leaked.push_back(request.source + " " + request.path + " at " + std::to_string(request.at));
    }
  }
  EXPECT_TRUE(leaked.empty()) << ::testing::PrintToString(leaked) << " killed at " << std::to_string(killed_at)
                              << ", reconnected at " << std::to_string(reconnected_at);
  EXPECT_EQ(home, 0);
  EXPECT_TRUE(testing::wait_until([&] { return world_->canary_requests().back().at > reconnected_at; }, 20s));
}

TEST_F(HealthWatchLab, WithoutTheKillSwitchTrafficGoesDirectAndTheUserIsTold) {
  const std::vector<const LabNode*> cached = first(4);
  lab_.cache(cached);
  connect(2);
  supervision::HealthWatch watch(lab_.watchdog(), watch_options(false, 2));
  watch.start();
  kill(cached);
  ASSERT_TRUE(wait_for_event("fallback")) << ::testing::PrintToString(events_.kinds());
  EXPECT_EQ(events_.first("fallback")->message,
            "VPN не отвечает — отключил его, интернет работает напрямую. Нажми «Пересканировать»");
  watch.stop();
  EXPECT_FALSE(lab_.connector().status()["running"].get<bool>());
  EXPECT_EQ(lab_.user_settings().record(), SupervisionLab::USER_PROXY);
  EXPECT_EQ(status_through(lab_.port(), lab_.env().health_url, 2.0), std::nullopt);
}

TEST_F(HealthWatchLab, AnEngineKilledByAnotherProgramIsReplacedAtTheFirstCheck) {
  lab_.cache(first(8));
  connect(3);
  supervision::HealthWatch watch(lab_.watchdog(), watch_options(true, 3));
  const auto pid = lab_.connector().status()["pid"].get<platform::ProcessId>();
  platform::terminate_process(pid);
  ASSERT_TRUE(testing::wait_until([&] { return !platform::process_alive(pid); }));
  EXPECT_FALSE(watch.check_once());
  EXPECT_EQ(events_.kinds(), std::vector<std::string>{"recovered"});
  EXPECT_TRUE(healthy());
  EXPECT_EQ(lab_.system_proxy().local_target(), lab_.port());
}

TEST_F(HealthWatchLab, ARecordDeletedByHandLeavesNothingToWatchAndTheStopGivesAllBack) {
  lab_.cache(first(8));
  connect(3);
  supervision::HealthWatch watch(lab_.watchdog(), watch_options(true, 3));
  std::filesystem::remove(lab_.data().state_file);
  // No record and no orphaned proxy (the proxy's port still answers): no
  // connection to judge, nothing changed.
  EXPECT_TRUE(watch.check_once());
  EXPECT_TRUE(events_.kinds().empty());
  EXPECT_TRUE(healthy());
  // The engine no record names is still the folder's, and a stop ends it
  // and gives the user's settings back.
  EXPECT_FALSE(engines_of(lab_.data()).empty());
  const connector::Stopped stopped = lab_.connector().stop();
  EXPECT_FALSE(stopped.unrecorded.empty());
  EXPECT_EQ(lab_.user_settings().record(), SupervisionLab::USER_PROXY);
  EXPECT_TRUE(testing::wait_until([&] { return engines_of(lab_.data()).empty(); }));
}

TEST_F(HealthWatchLab, AProxyTheUserSetWhileConnectedIsKeptAcrossARecovery) {
  lab_.cache(first(8));
  connect(3);
  supervision::HealthWatch watch(lab_.watchdog(), watch_options(true, 3));
  const Json theirs = testing::proxy_settings(1, "192.0.2.8:8080", "<local>");
  lab_.user_settings().set(theirs);
  kill(lab_.pool_nodes());
  EXPECT_FALSE(watch.check_once());
  EXPECT_FALSE(watch.check_once());
  ASSERT_EQ(events_.kinds(), std::vector<std::string>{"recovered"});
  EXPECT_TRUE(healthy());
  (void)lab_.connector().stop();
  // Whatever the recovery did with the system proxy, the user's latest
  // settings are what they get back.
  EXPECT_EQ(lab_.user_settings().record(), theirs);
}

}  // namespace
}  // namespace brisvane::lab
