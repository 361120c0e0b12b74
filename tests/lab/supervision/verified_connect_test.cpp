// Verified connect against a lab world: real traffic through the stand-in
// engine and the world's node servers, the connector on the test's port.

#include "supervision_lab.h"
#include "world_suite.h"

#include "core/errors.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace brisvane::lab {
namespace {

class VerifiedConnectLab : public WorldSuite<VerifiedConnectLab> {
 public:
  static LabWorldOptions world_options() { return sized(40); }

 protected:
  // Nodes of `fault`, cached as alive: a cache that went stale since its
  // scan. Those whose certificate nobody checks are left out: they rank
  // after every other live node, and the stale ones must come first.
  static std::vector<const LabNode*> stale(std::size_t count) {
    std::vector<const LabNode*> nodes;
    for (const std::string_view fault : {"dead_port", "silent", "bad_credentials"}) {
      for (const LabNode* node : world_->description().with_fault(fault)) {
        if (node->tls != "insecure" && nodes.size() < count) {
          nodes.push_back(node);
        }
      }
    }
    return nodes;
  }
  void cache_stale_then_working(std::size_t stale_count, std::size_t working) {
    std::vector<Result> results;
    double latency = 50;
    const std::vector<const LabNode*> gone = stale(stale_count);
    ASSERT_EQ(gone.size(), stale_count);
    for (const LabNode* node : gone) {
      Result result = lab_result(*node, latency += 10);
      result.alive = true;
      result.latency_ms = latency;
      result.stable = true;
      result.error.clear();
      result.country = "DE";
      result.exit_ip = "198.51.100.1";
      result.ports_ok = true;
      result.udp_ok = true;
      results.push_back(std::move(result));
    }
    std::vector<const LabNode*> good = world_->description().with_fault("none");
    good.resize(std::min(working, good.size()));
    // Slower than the stale ones, so that they come after them.
    latency = 1000;
    for (const LabNode* node : good) {
      results.push_back(lab_result(*node, latency += 10));
    }
    state::save_results(results, lab_.data().cache_file, system_clock());
  }

  SupervisionLab lab_{*world_};
  TimedEvents events_;
};

TEST_F(VerifiedConnectLab, ConnectsOnlyAfterTrafficPassedTwiceAndLeavesThroughThePool) {
  cache_stale_then_working(0, 6);
  supervision::ConnectRequest request = lab_.request(3);
  request.on_event = events_.callback();
  const Json record = lab_.watchdog().connect_verified(request);

  EXPECT_EQ(record["nodes"].size(), 3U);
  EXPECT_TRUE(events_.kinds().empty());  // the marks were there: nothing re-tested
  EXPECT_EQ(status_through(lab_.port(), lab_.env().health_url), 204);
  std::set<std::string> exits;
  for (const LabNode* node : lab_.pool_nodes()) {
    ASSERT_NE(node, nullptr);
    exits.insert(node->expect.exit_ip.value_or("?"));
  }
  const std::string seen = lab_.watchdog().exit_ip(lab_.port());
  EXPECT_TRUE(exits.contains(seen)) << seen;
  EXPECT_EQ(lab_.system_proxy().local_target(), lab_.port());
}

TEST_F(VerifiedConnectLab, AStalePoolIsLeftForTheNextUntriedNodes) {
  // The cache's best three do not carry traffic any more (nothing listens,
  // the port accepts and says nothing, the credentials were changed); the
  // next three do.
  cache_stale_then_working(3, 3);
  supervision::ConnectRequest request = lab_.request(3);
  request.on_event = events_.callback();
  (void)lab_.watchdog().connect_verified(request);
  EXPECT_EQ(events_.kinds(), std::vector<std::string>{"retry"});
  for (const LabNode* node : lab_.pool_nodes()) {
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->fault, "none");
  }
}

TEST_F(VerifiedConnectLab, NoWorkingPoolTakesTheConnectionDownAndGivesTheProxyBack) {
  cache_stale_then_working(4, 0);
  supervision::ConnectRequest request = lab_.request(2);
  request.on_event = events_.callback();
  EXPECT_THROW((void)lab_.watchdog().connect_verified(request), ConnectionFailed);
  // Two pools of two, then no untried node for the third attempt: a retry
  // after each of the first two.
  EXPECT_EQ(events_.kinds(), (std::vector<std::string>{"retry", "retry"}));
  EXPECT_FALSE(lab_.connector().status()["running"].get<bool>());
  EXPECT_TRUE(testing::wait_until([&] { return engines_of(lab_.data()).empty(); }));
  EXPECT_EQ(lab_.user_settings().record(), SupervisionLab::USER_PROXY);
}

}  // namespace
}  // namespace brisvane::lab
