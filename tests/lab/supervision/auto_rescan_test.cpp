// The scheduler against a lab world: real quick and full scans with the
// stand-in engine, and the running connection moved when most of its pool
// died (nodes killed through the world's control channel).

#include "supervision_lab.h"
#include "world_suite.h"

#include "core/files.h"
#include "supervision/auto_rescan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brisvane::lab {
namespace {

// Each test fills the results cache with chosen world nodes, builds a scheduler over the lab's
// watchdog and calls run_once itself, so one pass has finished before anything is checked. The
// recorded events are then compared with the pool or with the cache file that the pass left
// behind.
class AutoRescanLab : public WorldSuite<AutoRescanLab> {
 public:
  static LabWorldOptions world_options() { return sized(40); }

 protected:
  supervision::RescanOptions options(std::size_t top) {
    supervision::RescanOptions options;
    options.top = top;
    // The callback keeps a pointer to events_, which outlives the scheduler because that is local
    // to the test body.
    options.on_event = events_.callback();
    return options;
  }

  SupervisionLab lab_{*world_};
  TimedEvents events_;
};

TEST_F(AutoRescanLab, AQuickPassMovesAPoolOfWhichMostDied) {
  std::vector<const LabNode*> cached = world_->description().with_fault("none");
  // The minimum keeps resize from growing the vector, which would append null pointers.
  cached.resize(std::min<std::size_t>(8, cached.size()));
  lab_.cache(cached);
  (void)lab_.watchdog().connect_verified(lab_.request(4));
  // Taken before the kills, since the pass replaces the pool and these nodes are looked for
  // afterwards.
  const std::vector<const LabNode*> before = lab_.pool_nodes();
  ASSERT_EQ(before.size(), 4U);
  for (std::size_t i = 0; i < 3; ++i) {
    (void)world_->kill_node(before[i]->id);
  }

  supervision::AutoRescan rescan(lab_.watchdog(), options(4));
  const std::vector<Result> pool = rescan.run_once();
  ASSERT_FALSE(pool.empty());
  EXPECT_EQ(events_.kinds(), (std::vector<std::string>{"scanning", "done", "reconnected"}));
  EXPECT_EQ(events_.events()[0].message, supervision::QUICK_PASS_MESSAGE);
  // Eight cached nodes less the three killed leave five.
  EXPECT_EQ(events_.events()[1].message, "живых 5 из 8");
  EXPECT_EQ(events_.events()[2].message, "переключился на " + pool.front().endpoint);
  const std::vector<std::string> now = lab_.pool();
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), pool.front().endpoint);
  // Stops at three: the fourth node was not killed and may stay in the pool.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::count(now.begin(), now.end(), before[i]->server + ":" + std::to_string(before[i]->port)), 0);
  }
  EXPECT_EQ(status_through(lab_.port(), lab_.env().health_url), 204);
}

TEST_F(AutoRescanLab, AQuickPassWithNothingAliveBecomesAFullOne) {
  // Every cached node dead; the sources: the world's two lists that answer.
  std::vector<const LabNode*> dead = world_->description().with_fault("dead_port");
  lab_.cache(dead);
  std::string sources;
  for (const LabSource& source : world_->description().sources) {
    if (source.kind == "plain" || source.kind == "base64") {
      sources += source.url + "\n";
    }
  }
  files::write_file(lab_.data().sources_file, sources);

  supervision::AutoRescan rescan(lab_.watchdog(), options(4));
  (void)rescan.run_once();
  // The quick pass and the full one it turned into count as one tick.
  EXPECT_EQ(rescan.ticks(), 1);
  // Nothing was connected here, so no "reconnected" follows.
  ASSERT_EQ(events_.kinds(), (std::vector<std::string>{"scanning", "done"}));
  EXPECT_EQ(events_.events()[0].message, supervision::QUICK_PASS_MESSAGE);
  const std::vector<Result> cached = state::load_results(lab_.data().cache_file).results;
  const auto live = std::count_if(cached.begin(), cached.end(), [](const Result& r) { return r.alive; });
  // The cache held only dead nodes, so a live one must come from the sources.
  EXPECT_GT(live, 0);
  EXPECT_EQ(events_.events()[1].message, "живых " + std::to_string(live) + " из " + std::to_string(cached.size()));
}

}  // namespace
}  // namespace brisvane::lab
