// Source ratings: decay, the dead streak, what a scan leaves alone, the
// file's exact text and files of the wrong shape.

#include "core/files.h"
#include "core/json.h"
#include "scan/source_stats.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::source_stats {
namespace {

// `tested` results of `source`, the first `alive` of them live.
std::vector<Result> scan_of(const std::string& source, int tested, int alive) {
  std::vector<Result> results;
  for (int i = 0; i < tested; ++i) {
    Result result;
    result.key = source + std::to_string(i);
    result.source = source;
    result.alive = i < alive;
    results.push_back(result);
  }
  return results;
}

TEST(SourceRatings, AliveRateDecaysOldCounts) {
  testing::FakeClock clock;
  SourceStats stats;
  EXPECT_DOUBLE_EQ(alive_rate(stats.get("https://a")), 0.2);
  update(stats, scan_of("https://a", 20, 0), clock);
  EXPECT_DOUBLE_EQ(alive_rate(stats.get("https://a")), 1.0 / 25.0);
  update(stats, scan_of("https://a", 20, 0), clock);
  EXPECT_EQ(stats.get("https://a").tested, 30.0);
  EXPECT_DOUBLE_EQ(alive_rate(stats.get("https://a")), 1.0 / 35.0);
}

TEST(SourceRatings, DeadAfterThreeEmptyScansOfAtLeastTenNodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> scans;  // (tested, alive) per scan
    bool dead;
  };
  const std::vector<Case> cases = {
      {"three scans of 3: only 9 tested", {{3, 0}, {3, 0}, {3, 0}}, false},
      {"a fourth scan of 3", {{3, 0}, {3, 0}, {3, 0}, {3, 0}}, true},
      {"two scans of 20: streak too short", {{20, 0}, {20, 0}}, false},
      {"one live node resets both counters", {{3, 0}, {3, 0}, {3, 0}, {3, 1}, {3, 0}, {3, 0}, {3, 0}}, false},
      {"and the streak starts again", {{3, 0}, {3, 1}, {5, 0}, {5, 0}, {5, 0}}, true},
  };
  for (const Case& c : cases) {
    testing::FakeClock clock;
    SourceStats stats;
    for (const auto& [tested, alive] : c.scans) {
      update(stats, scan_of("https://a", tested, alive), clock);
    }
    EXPECT_EQ(is_dead(stats.get("https://a")), c.dead) << c.name;
  }
  EXPECT_FALSE(is_dead(SourceStats{}.get("https://never")));
}

TEST(SourceRatings, AScanTouchesOnlyTheSourcesItTested) {
  testing::FakeClock clock(1'700'000'000.0);
  SourceStats stats;
  update(stats, scan_of("https://a", 4, 1), clock);
  const SourceRating before = stats.get("https://a");

  clock.advance(std::chrono::seconds(60));
  std::vector<Result> results = scan_of("https://c", 2, 0);
  const std::vector<Result> b = scan_of("https://b", 3, 3);
  results.insert(results.begin() + 1, b.begin(), b.end());
  results.push_back(scan_of("", 5, 5).front());  // no source: not rated
  update(stats, results, clock);

  EXPECT_EQ(stats.get("https://a"), before);  // no decay, same stamps
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats.entries()[1].first, "https://c");  // in order of first result
  EXPECT_EQ(stats.entries()[2].first, "https://b");
  EXPECT_EQ(stats.get("https://b").checked_at, 1'700'000'060.0);
  EXPECT_EQ(stats.get("https://b").last_alive_at, 1'700'000'060.0);
  EXPECT_FALSE(stats.get("https://c").last_alive_at.has_value());
}

TEST(SourceRatings, FileKeepsEachEntrysFirstWrittenOrderAndTypes) {
  testing::TempDir dir;
  const auto file = dir.path() / "data" / "source_stats.json";
  testing::FakeClock clock(1'700'000'000.5);
  SourceStats stats;
  update(stats, scan_of("https://a/sub.txt", 4, 1), clock);
  update(stats, scan_of("https://б/пусто", 2, 0), clock);
  clock.advance(std::chrono::seconds(10));
  // The second source finds its first live node after it was checked:
  // "last_alive_at" follows "checked_at" in its entry.
  update(stats, scan_of("https://б/пусто", 2, 1), clock);
  save(stats, file);

  EXPECT_EQ(files::read_file(file).value_or(""), R"({
 "https://a/sub.txt": {
  "tested": 4.0,
  "alive": 1.0,
  "zero_streak": 0,
  "zero_tested": 0,
  "last_alive_at": 1700000000.5,
  "checked_at": 1700000000.5
 },
 "https://б/пусто": {
  "tested": 3.0,
  "alive": 1.0,
  "zero_streak": 0,
  "zero_tested": 0,
  "checked_at": 1700000010.5,
  "last_alive_at": 1700000010.5
 }
})");
  const SourceStats loaded = load(file);
  EXPECT_EQ(loaded, stats);
  EXPECT_EQ(to_text(loaded), to_text(stats));
  EXPECT_EQ(to_text(SourceStats{}), "{}");
}

TEST(SourceRatings, ThousandsOfRatedSourcesSurviveTheirOwnFile) {
  // Discovered sources pile up over months; a file of more entries than an
  // outside answer may hold must not read as empty.
  testing::TempDir dir;
  const auto file = dir.path() / "source_stats.json";
  testing::FakeClock clock;
  SourceStats stats;
  std::vector<Result> results;
  for (int i = 0; i < 5000; ++i) {
    const std::vector<Result> one = scan_of("https://s/" + std::to_string(i), 1, i % 2);
    results.insert(results.end(), one.begin(), one.end());
  }
  update(stats, results, clock);
  save(stats, file);
  EXPECT_EQ(load(file), stats);
}

TEST(SourceRatings, OnlyAFileThatIsNoJsonObjectReadsAsEmpty) {
  const std::vector<std::string> wrong = {
      "",
      "not json",
      "[1, 2]",
      "\"text\"",
      "{\"https://a\": {\"tested\": 1.0}, \"\xff\": {}}",  // not UTF-8
      R"({"https://a": {"tested": 1.0})",                 // cut short
  };
  for (const std::string& text : wrong) {
    EXPECT_TRUE(from_text(text).empty()) << text;
    EXPECT_TRUE(from_text(text).kept().empty()) << text;
  }
  testing::TempDir dir;
  EXPECT_TRUE(load(dir.path() / "source_stats.json").empty());  // no file

  // Partial entries written by hand read their missing members as zero.
  EXPECT_DOUBLE_EQ(alive_rate(from_text(R"({"https://a": {"alive": 4}})").get("https://a")), 5.0 / 5.0);
}

// One odd member must not cost the other sources their history: it rates
// nothing, and the file written back holds it as it was, in its place.
TEST(SourceRatings, AMemberOfTheWrongShapeIsSkippedAndWrittenBackAsItWas) {
  const std::vector<std::string> odd = {
      R"({"tested": "12"})",   R"(7)",  R"({"zero_streak": 1.5})", R"({"checked_at": null})",
      R"({"alive": [1, 2]})", R"(null)", R"("https://elsewhere")",
  };
  const std::string before = R"({"tested": 20.0, "alive": 0.0, "zero_streak": 3, "zero_tested": 30, "checked_at": 5.0})";
  const std::string after = R"({"tested": 2.0, "alive": 1.0, "zero_streak": 0, "zero_tested": 0, "checked_at": 6.0})";
  testing::TempDir dir;
  const auto file = dir.path() / "source_stats.json";
  for (const std::string& member : odd) {
    SCOPED_TRACE(member);
    files::write_file(file, R"({"https://dead": )" + before + R"(, "https://odd": )" + member +
                                R"(, "https://live": )" + after + "}");
    SourceStats stats = load(file);
    EXPECT_EQ(stats.size(), 2u);
    EXPECT_TRUE(is_dead(stats.get("https://dead")));
    EXPECT_EQ(stats.find("https://odd"), nullptr);
    EXPECT_DOUBLE_EQ(alive_rate(stats.get("https://odd")), 0.2);

    // A scan of another source leaves all three as they were.
    testing::FakeClock clock(7.0);
    update(stats, scan_of("https://new", 1, 0), clock);
    save(stats, file);
    const std::optional<Json> written = parse_json(files::read_file(file).value_or(""));
    ASSERT_TRUE(written);
    std::vector<std::string> order;
    for (const auto& [source, entry] : written->items()) {
      order.push_back(source);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"https://dead", "https://odd", "https://live", "https://new"}));
    EXPECT_EQ((*written)["https://odd"], Json::parse(member));
    EXPECT_EQ((*written)["https://dead"], Json::parse(before));
    EXPECT_EQ((*written)["https://live"], Json::parse(after));

    // A scan that tests the odd source rates it afresh, in the same place.
    SourceStats again = load(file);
    update(again, scan_of("https://odd", 4, 1), clock);
    ASSERT_EQ(again.entries().size(), 4u);
    EXPECT_EQ(again.entries()[1].first, "https://odd");
    EXPECT_EQ(again.entries()[1].second.tested, 4.0);
    EXPECT_TRUE(again.kept().empty());
    EXPECT_EQ(again.entries()[2].first, "https://live");
    EXPECT_EQ(from_text(to_text(again)), again);
  }
}

}  // namespace
}  // namespace brisvane::source_stats
