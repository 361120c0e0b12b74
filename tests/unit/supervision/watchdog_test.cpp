// Verified connect and the pool choice over fakes of the cache, the
// connection and the probes; the fake clock makes the gaps instant.

#include "supervision/watchdog.h"

#include "supervision/locations.h"

#include "core/errors.h"
#include "supervision_fakes.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brisvane::supervision {
namespace {

using testing::live_result;

class WatchdogTest : public ::testing::Test {
 protected:
  testing::FakeNodeSource nodes_;
  testing::FakeConnection connection_;
  testing::FakeProbe probe_;
  testing::FakeClock clock_;
  ChangeLock changes_;
  Watchdog watchdog_{nodes_, connection_, probe_, clock_, changes_};
  testing::EventLog events_;

  // n results of `country`, endpoints 10.0.{tag}.i:443, latency rising.
  static std::vector<Result> results(const std::string& country, int n, int tag) {
    std::vector<Result> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back(
          live_result("10.0." + std::to_string(tag) + "." + std::to_string(i) + ":443", country, 100.0 + tag * 10 + i));
    }
    return out;
  }
  static std::vector<Result> concat(std::vector<Result> a, const std::vector<Result>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  ConnectRequest request(std::string country = "") {
    ConnectRequest request;
    request.top = 2;
    request.country = std::move(country);
    request.on_event = events_.callback();
    return request;
  }
};

TEST_F(WatchdogTest, PickPoolSkipsTriedAndUdpLessNodesAndFallsBackToAnyCountry) {
  std::vector<Result> cache = concat(results("DE", 2, 1), results("NL", 3, 2));
  cache[0].udp_ok = false;  // never with a second hop
  cache[1].udp_ok.reset();  // untested passes
  nodes_.set_cache(cache);

  PoolRequest pick;
  pick.top = 2;
  pick.country = "de";
  pick.need_udp = true;
  Pool pool = watchdog_.pick_pool(pick);
  ASSERT_EQ(pool.members.size(), 1U);
  EXPECT_EQ(pool.members[0].endpoint, "10.0.1.2:443");
  EXPECT_FALSE(pool.left_country);

  pick.skip = {"10.0.1.2:443"};
  pool = watchdog_.pick_pool(pick);
  EXPECT_TRUE(pool.left_country);
  ASSERT_EQ(pool.members.size(), 2U);
  EXPECT_EQ(pool.members[0].country, "NL");

  // Only the best 4 × top are considered: with them all skipped the pool is empty.
  nodes_.set_cache(results("US", 12, 3));
  PoolRequest deep;
  deep.top = 2;
  for (int i = 1; i <= 8; ++i) {
    deep.skip.insert("10.0.3." + std::to_string(i) + ":443");
  }
  EXPECT_TRUE(watchdog_.pick_pool(deep).members.empty());
}

TEST_F(WatchdogTest, TrafficStableNeedsEveryProbeAndSleepsBetweenThem) {
  probe_.queue_alive({true, false});
  EXPECT_FALSE(watchdog_.traffic_stable(12080));
  EXPECT_EQ(probe_.alive_probes(), 2U);
  EXPECT_EQ(clock_.elapsed(), std::chrono::seconds(4));
  EXPECT_EQ(probe_.alive_timeouts().front(), STABLE_TIMEOUT);

  probe_.queue_alive({false});
  EXPECT_FALSE(watchdog_.traffic_stable(12080));
  EXPECT_EQ(probe_.alive_probes(), 3U);  // the first failure ends the check

  EXPECT_TRUE(watchdog_.traffic_stable(12080));
}

TEST_F(WatchdogTest, ViaSecondHopFailsOnAPoolAddressOrNoAddress) {
  const std::vector<Result> pool = results("DE", 2, 1);
  struct Case {
    std::string seen;
    bool through_hop;
  } cases[] = {{"", false}, {pool[0].exit_ip, false}, {"10.0.1.2", false}, {"198.51.100.7", true}};
  for (const Case& c : cases) {
    probe_.set_exit_ip(c.seen);
    EXPECT_EQ(watchdog_.via_second_hop(12080, pool), c.through_hop) << c.seen;
  }
}

TEST_F(WatchdogTest, ConnectsThroughTheFirstPoolThatStaysUp) {
  nodes_.set_cache(results("DE", 4, 1));
  nodes_.set_rechecked(3);
  probe_.queue_alive({true, true});

  const Json record = watchdog_.connect_verified(request());
  ASSERT_EQ(connection_.starts().size(), 1U);
  EXPECT_EQ(connection_.starts()[0].endpoints, (std::vector<std::string>{"10.0.1.1:443", "10.0.1.2:443"}));
  EXPECT_EQ(record, connection_.record());
  EXPECT_EQ(events_.events(),
            (std::vector<std::pair<std::string, std::string>>{{"checking", std::string(CHECKED_CACHE_MESSAGE)}}));
  EXPECT_EQ(connection_.stops(), 0);
  EXPECT_EQ(probe_.alive_probes(), 2U);
}

TEST_F(WatchdogTest, CandidatesAreTheCountrysBestThenAnyCountrysMergedByKey) {
  nodes_.set_cache(concat(results("DE", 1, 1), results("NL", 2, 2)));
  (void)watchdog_.connect_verified(request("DE"));
  const std::vector<std::vector<Result>> rechecks = nodes_.recheck_candidates();
  ASSERT_EQ(rechecks.size(), 1U);
  std::vector<std::string> endpoints;
  for (const Result& candidate : rechecks[0]) {
    endpoints.push_back(candidate.endpoint);
  }
  EXPECT_EQ(endpoints, (std::vector<std::string>{"10.0.1.1:443", "10.0.2.1:443", "10.0.2.2:443"}));
}

TEST_F(WatchdogTest, DeadGermanNodesFallBackOnceThenTryFreshNodesOfAnyCountry) {
  // Two German nodes, both dead; then the best of any country; then the next.
  nodes_.set_cache(concat(results("DE", 2, 1), results("NL", 6, 2)));
  probe_.set_alive_by_default(false);

  EXPECT_THROW(watchdog_.connect_verified(request("DE")), ConnectionFailed);
  const auto starts = connection_.starts();
  ASSERT_EQ(starts.size(), 3U);
  EXPECT_EQ(starts[0].endpoints, (std::vector<std::string>{"10.0.1.1:443", "10.0.1.2:443"}));
  EXPECT_EQ(starts[1].endpoints, (std::vector<std::string>{"10.0.2.1:443", "10.0.2.2:443"}));
  EXPECT_EQ(starts[2].endpoints, (std::vector<std::string>{"10.0.2.3:443", "10.0.2.4:443"}));
  EXPECT_EQ(events_.kinds(), (std::vector<std::string>{"retry", "country_fallback", "retry"}));
  EXPECT_EQ(events_.events()[1].second, country_unavailable_message("DE"));
  EXPECT_EQ(events_.events()[0].second, RETRY_MESSAGE);
  EXPECT_EQ(connection_.stops(), 1);
  EXPECT_TRUE(connection_.record().is_null());
}

TEST_F(WatchdogTest, AnEmptyCacheStartsNothingAndStillStops) {
  for (const std::string country : {"", "FI"}) {
    testing::FakeConnection connection;
    testing::EventLog events;
    Watchdog watchdog(nodes_, connection, probe_, clock_, changes_);
    ConnectRequest asked = request(country);
    asked.on_event = events.callback();
    try {
      (void)watchdog.connect_verified(asked);
      FAIL() << country;
    } catch (const ConnectionFailed& e) {
      EXPECT_EQ(std::string(e.what()), CONNECT_FAILED_MESSAGE);
    }
    EXPECT_TRUE(connection.starts().empty());
    EXPECT_EQ(connection.stops(), 1);
    EXPECT_EQ(events.kinds(),
              country.empty() ? std::vector<std::string>{} : std::vector<std::string>{"country_fallback"});
  }
}

TEST_F(WatchdogTest, ASecondHopThatTrafficBypassesFailsTheAttempt) {
  nodes_.set_cache(results("DE", 4, 1));
  ConnectRequest asked = request();
  asked.attempts = 2;
  asked.second_hop = HopProfile{};
  asked.second_hop->peer_host = "192.0.2.9";
  asked.second_hop->peer_port = 2408;
  // The first pool's traffic leaves through one of its own members: the
  // tunnel carries nothing. The same address is no member of the second pool.
  probe_.set_exit_ip("10.0.1.1");
  (void)watchdog_.connect_verified(asked);
  EXPECT_EQ(events_.events(),
            (std::vector<std::pair<std::string, std::string>>{{"retry", std::string(RETRY_SECOND_HOP_MESSAGE)}}));
  ASSERT_EQ(connection_.starts().size(), 2U);
  EXPECT_EQ(connection_.starts()[1].endpoints, (std::vector<std::string>{"10.0.1.3:443", "10.0.1.4:443"}));
  ASSERT_TRUE(connection_.starts()[0].options.second_hop.has_value());
  EXPECT_EQ((*connection_.starts()[0].options.second_hop)["detour"], "auto");
}

TEST_F(WatchdogTest, ConnectorFailuresLeaveAtOnce) {
  nodes_.set_cache(results("DE", 4, 1));
  connection_.fail_start(true);
  EXPECT_THROW((void)watchdog_.connect_verified(request()), RuntimeError);
  EXPECT_EQ(connection_.stops(), 0);

  connection_.fail_start(false);
  probe_.set_alive_by_default(false);
  connection_.refuse_stop(true);
  EXPECT_THROW((void)watchdog_.connect_verified(request()), PermissionError);
}

TEST(CountryUnavailableMessage, NamesTheCountry) {
  EXPECT_EQ(country_unavailable_message("DE"),
            locations::country_name("DE") + ": рабочих узлов нет — подключаю лучшие из других стран");
}

}  // namespace
}  // namespace brisvane::supervision
