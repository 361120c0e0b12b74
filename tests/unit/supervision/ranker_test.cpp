// Scores with their rounding, the filters and the three-key stable order of
// rank, and the local-site rule.

#include "supervision/ranker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brisvane::ranker {
namespace {

// A node object of the given protection level.
Json node_with(std::string_view protection) {
  Json node = Json::parse(R"({"protocol": "vless", "server": "203.0.113.1", "port": 443, "name": "n",
    "outbound": {"type": "vless", "tls": {"enabled": true}}, "source": ""})");
  // The base node has TLS on and stands for the protected level, so any other argument leaves it
  // unchanged.
  if (protection == PROTECTION_NONE) {
    node["outbound"].erase("tls");
  } else if (protection == PROTECTION_UNVERIFIED) {
    node["outbound"]["tls"]["insecure"] = true;
  }
  return node;
}

// Speed, port check and local check stay unset here; tests that need them set them on the record
// afterwards.
Result live(std::string key, std::optional<double> latency_ms, std::string country = "",
            std::string_view protection = PROTECTION_OK) {
  Result result;
  result.key = std::move(key);
  result.alive = true;
  result.latency_ms = latency_ms;
  result.country = std::move(country);
  result.node = node_with(protection);
  return result;
}

std::vector<std::string> keys_of(const std::vector<Result>& results) {
  std::vector<std::string> keys;
  for (const Result& result : results) {
    keys.push_back(result.key);
  }
  return keys;
}

TEST(Score, PointsForLatencySpeedAndPreferenceRoundedLikeTheExactValue) {
  struct Case {
    std::optional<double> latency_ms;
    std::optional<double> speed_mbps;
    bool preferred;
    double expected;
  };
  const std::vector<Case> cases = {
      {500, 100, false, 135.0},  // 75 + the speed cap
      {500, 100, true, 150.0},
      {0, 75, true, 175.0},  // the highest score
      {2000, std::nullopt, false, 0.0},
      {3500, 10, false, 8.0},   // latency points never below 0
      {100, 0.0, false, 95.0},  // a zero speed adds nothing
      {std::nullopt, 100, true, 0.0},
      // Ties to even on the exact double: 99.25 and 12.25 are ties, 97.55
      // lies just below one, 99.65 and 2.45 just above.
      {15, std::nullopt, false, 99.2},
      {2000, 15.3125, false, 12.2},
      {2000, 0.3125, false, 0.2},
      {49, std::nullopt, false, 97.5},
      {7, std::nullopt, false, 99.7},
      {2000, 3.0625, false, 2.5},
  };
  const std::vector<std::string> prefer = {"DE"};
  for (const Case& c : cases) {
    Result result = live("r", c.latency_ms, c.preferred ? "de" : "FR");
    result.speed_mbps = c.speed_mbps;
    EXPECT_EQ(score(result, prefer), c.expected)
        << c.latency_ms.value_or(-1) << " ms, " << c.speed_mbps.value_or(-1) << " Mbit/s";
  }
  Result dead = live("d", 10);
  dead.alive = false;
  EXPECT_EQ(score(dead), 0.0);
}

// Protection outweighs the port check, which outweighs the score: unverified-160 has the highest
// score yet comes last, and ports-failed-100 stands behind no-latency, which scores 0. An absent
// port check ranks level with a passed one, so those two 50-point nodes keep their input order.
// Dead nodes and nodes without protection are dropped.
TEST(Rank, ProtectionThenPortCheckThenScoreAndStableTies) {
  std::vector<Result> results = {
      live("unverified-160", 0, "", PROTECTION_UNVERIFIED),
      live("no-latency", std::nullopt),
      live("ok-5", 1900),
      live("none", 0, "", PROTECTION_NONE),
      live("ports-failed-100", 0),
      live("ports-absent-50", 1000),
      live("ports-passed-50", 1000),
      live("ok-5-again", 1900),
      live("dead", 0),
  };
  // The indices follow the list above, so a record inserted there shifts them. This speed adds the
  // capped 60 to the 100 points for 0 ms.
  results[0].speed_mbps = 100;
  results[4].ports_ok = false;
  results[6].ports_ok = true;
  results[8].alive = false;

  const std::vector<Result> ranked = rank(results);
  EXPECT_EQ(keys_of(ranked), (std::vector<std::string>{"ports-absent-50", "ports-passed-50", "ok-5", "ok-5-again",
                                                       "no-latency", "ports-failed-100", "unverified-160"}));
  EXPECT_EQ(ranked.back().score, 160.0);
  // The caller's records are read, never written: threads may rank one
  // shared list at once.
  EXPECT_EQ(results[0].score, 0.0);
  // The rvalue call must give the same list. It comes last because `results` may be emptied by it.
  EXPECT_EQ(rank(std::move(results)), ranked);
}

TEST(Rank, CountryFilterExclusionAndPreference) {
  const std::vector<Result> results = {
      live("de-upper", 100, "DE"),
      live("de-lower", 50, "de"),
      live("fr", 10, "FR"),
      live("none", 5, ""),
  };
  struct Case {
    const char* name;
    RankOptions options;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, {"none", "fr", "de-lower", "de-upper"}},
      {"country in any case", {.country = "de"}, {"de-lower", "de-upper"}},
      {"exclusion in any case", {.exclude = {"fr", "DE"}}, {"none"}},
      {"exclusion and filter of one code", {.exclude = {"de"}, .country = "DE"}, {}},
      {"preference only adds points", {.prefer = {"de"}}, {"de-lower", "de-upper", "none", "fr"}},
      {"a filter for a country without nodes", {.country = "US"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_of(rank(results, c.options)), c.expected) << c.name;
  }
}

TEST(Rank, LocalSiteRuleOnlyUnderACountryFilter) {
  std::vector<Result> results = {
      live("ru-absent", 10, "RU"),
      live("ru-failed", 20, "RU"),
      live("ru-passed", 30, "RU"),
      live("de-failed", 40, "DE"),
  };
  results[1].local_ok = false;
  results[2].local_ok = true;
  results[3].local_ok = false;
  EXPECT_EQ(keys_of(rank(results, {.country = "ru"})), std::vector<std::string>{"ru-passed"});
  EXPECT_EQ(rank(results).size(), 4u);

  results[2].local_ok.reset();
  EXPECT_EQ(keys_of(rank(results, {.country = "RU"})), (std::vector<std::string>{"ru-absent", "ru-passed"}));
}

// When every node failed the result is empty; there is no fallback to the failed ones.
TEST(LocallyUsable, PassedWhenAnyPassedElseAllButFailed) {
  struct Case {
    std::vector<std::optional<bool>> marks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{true, std::nullopt, false, true}, {"0", "3"}},
      {{std::nullopt, false, std::nullopt}, {"0", "2"}},
      {{false, false}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Result> results;
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
      // The index serves as the key, so the expected lists name positions in `marks` and also
      // check that input order is kept.
      results.push_back(live(std::to_string(i), 10));
      results.back().local_ok = c.marks[i];
    }
    EXPECT_EQ(keys_of(locally_usable(results)), c.expected) << c.marks.size() << " results";
  }
}

}  // namespace
}  // namespace brisvane::ranker
