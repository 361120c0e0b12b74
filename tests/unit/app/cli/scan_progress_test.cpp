// The live line of a scan's tests: redrawn on the timer as well as on
// results, so that it moves on through the hold, four times a second at
// most; plain lines where there is no terminal.

#include "app/cli/scan_progress.h"
#include "support/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brisvane::cli {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Screen {
  std::vector<std::string> writes;
  ScanProgress::Write sink() {
    return [this](std::string_view text) { writes.emplace_back(text); };
  }
  // The live lines drawn, without the bar.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> drawn;
    for (const std::string& text : writes) {
      if (text.starts_with("\r[")) {
        drawn.push_back(text.substr(text.find("] ") + 2, text.size() - text.find("] ") - 2 - 3));
      }
    }
    return drawn;
  }
};

Result live() {
  Result result;
  result.alive = true;
  return result;
}

TEST(ScanProgress, TheLiveLineMovesOnThroughTheHoldWithTheTimeGoneBy) {
  testing::FakeClock clock;
  Screen screen;
  ScanProgress progress(true, clock, clock.now() - 3s, screen.sink());
  progress.tick();  // nothing before the tests
  progress.ready(22);
  EXPECT_EQ(screen.writes.at(0), "проверяю 22 узла...\n");
  progress.result(live());
  // The hold: no result for 15 s, the timer's turns every 100 ms.
  for (int turn = 0; turn < 150; ++turn) {
    clock.advance(100ms);
    progress.tick();
  }
  const std::vector<std::string> lines = screen.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "проверено 0 из 22, живых 0 · 3 с");
  EXPECT_EQ(lines.back(), "проверено 1 из 22, живых 1 · 18 с");
  // Four a second at most: 15 s of turns give 60 redraws, not 150.
  EXPECT_LE(lines.size(), 1U + 60U);
  EXPECT_GE(lines.size(), 50U);

  progress.end_line();
  EXPECT_EQ(screen.writes.back(), "\n");
  const std::size_t written = screen.writes.size();
  clock.advance(1s);
  progress.tick();
  EXPECT_EQ(screen.writes.size(), written) << "nothing is drawn after the tests";
}

TEST(ScanProgress, ResultsRedrawNoMoreOftenThanTheTimerExceptTheLast) {
  testing::FakeClock clock;
  Screen screen;
  ScanProgress progress(true, clock, clock.now(), screen.sink());
  progress.ready(3);
  progress.result(live());
  progress.result(Result{});
  progress.result(live());
  EXPECT_THAT(screen.lines(), ElementsAre("проверено 0 из 3, живых 0 · 0 с", "проверено 3 из 3, живых 2 · 0 с"));
}

TEST(ScanProgress, WithoutATerminalPlainLinesAtEveryTenthAndNoTimer) {
  testing::FakeClock clock;
  Screen screen;
  ScanProgress progress(false, clock, clock.now(), screen.sink());
  progress.ready(20);
  for (int i = 0; i < 20; ++i) {
    progress.result(live());
    clock.advance(1s);
    progress.tick();
  }
  progress.end_line();
  ASSERT_EQ(screen.writes.size(), 11U);
  EXPECT_EQ(screen.writes[0], "проверяю 20 узлов...\n");
  EXPECT_EQ(screen.writes[1], "проверено 2 из 20, живых 2\n");
  EXPECT_EQ(screen.writes[10], "проверено 20 из 20, живых 20\n");
}

TEST(ScanProgress, ALineOfItsOwnLeavesTheLiveLineWhichComesBackBelowIt) {
  testing::FakeClock clock;
  Screen screen;
  ScanProgress progress(true, clock, clock.now(), screen.sink());
  progress.ready(1);
  progress.line("прерываю сканирование...");
  progress.tick();
  ASSERT_GE(screen.writes.size(), 5U);
  EXPECT_EQ(screen.writes[2], "\n");
  EXPECT_EQ(screen.writes[3], "прерываю сканирование...\n");
  EXPECT_TRUE(screen.writes[4].starts_with("\r[")) << screen.writes[4];
}

}  // namespace
}  // namespace brisvane::cli
