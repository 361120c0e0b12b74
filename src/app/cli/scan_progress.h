#pragma once
// The progress of a scan's tests on standard error: on a terminal one line
// redrawn in place, with the time gone by, both when a result arrives and
// on a timer, so that it moves on through the hold, when no result comes
// for many seconds; elsewhere (a log, a pipe) plain lines at every tenth.
//
// Threads: every member may be called from any thread; the lines are
// written under one lock, so the timer's redraws and the scan's own lines
// never cut into each other.

#include "core/clock.h"
#include "core/models.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::cli {

// Redraws of the live line, at most one per interval: four a second.
inline constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

class ScanProgress {
 public:
  using Write = std::function<void(std::string_view text)>;

  // The time gone by is counted from `started`.
  ScanProgress(bool terminal, Clock& clock, Clock::TimePoint started, Write write);

  // A line of its own (a stage of the scan, a note).
  void line(const std::string& text);
  // The tests begin with `total` nodes; on a terminal the live line is drawn.
  void ready(std::size_t total);
  void result(const Result& result);
  // The timer's turn: redraws the live line when the last drawing is at
  // least an interval old.
  void tick();
  // The tests are over: the live line, if drawn, is left for what follows,
  // and is drawn no more.
  void end_line();

 private:
  void draw_if_due(bool now_anyway);
  [[nodiscard]] std::string counts() const;

  std::mutex mutex_;
  bool terminal_;
  Clock& clock_;
  Clock::TimePoint started_;
  Write write_;
  bool testing_ = false;  // between ready() and end_line()
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::size_t alive_ = 0;
  std::optional<Clock::TimePoint> drawn_at_;
  bool open_ = false;  // the live line is on the screen, without its line end
};

// "15 с", "1 мин 5 с".
[[nodiscard]] std::string duration_text(Clock::Duration took);

}  // namespace brisvane::cli
