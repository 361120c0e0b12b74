/*
 * Turns test results into progress text handed to write_. On a terminal ready() draws a bar and
 * result() and tick() redraw it through draw_if_due(); elsewhere result() writes plain count
 * lines. open_ records that the cursor still stands on the bar, so line() and end_line() break the
 * line first. write_ runs with mutex_ held and must not call back into this object.
 */
#include "app/cli/scan_progress.h"

#include "app/cli/plural.h"

#include <algorithm>
#include <utility>

namespace brisvane::cli {

namespace {

constexpr std::size_t BAR_WIDTH = 24;

}  // namespace

std::string duration_text(Clock::Duration took) {
  // Whole seconds, cut down and never negative: 65.9 s gives 65, told as 1 minute 5 seconds.
  const auto seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(took).count());
  if (seconds < 60) {
    return std::to_string(seconds) + " с";
  }
  return std::to_string(seconds / 60) + " мин " + std::to_string(seconds % 60) + " с";
}

ScanProgress::ScanProgress(bool terminal, Clock& clock, Clock::TimePoint started, Write write)
    : terminal_(terminal), clock_(clock), started_(started), write_(std::move(write)) {}

void ScanProgress::line(const std::string& text) {
  const std::lock_guard lock(mutex_);
  if (open_) {
    write_("\n");
    open_ = false;
  }
  write_(text + "\n");
  // The live line comes back below it at the next turn.
  drawn_at_.reset();
}

void ScanProgress::ready(std::size_t total) {
  const std::lock_guard lock(mutex_);
  total_ = total;
  testing_ = true;
  write_("проверяю " + counted(total, NODES) + "...\n");
  draw_if_due(true);
}

void ScanProgress::result(const Result& result) {
  const std::lock_guard lock(mutex_);
  ++done_;
  alive_ += result.alive ? 1 : 0;
  if (terminal_) {
    draw_if_due(done_ == total_);
  } else {
    // At least 1, so the remainder below never divides by zero: 45 nodes give step 4, with lines
    // at 4, 8 and on to 44, then the last at 45.
    const std::size_t step = std::max<std::size_t>(1, total_ / 10);
    if (done_ % step == 0 || done_ == total_) {
      write_(counts() + "\n");
    }
  }
}

void ScanProgress::tick() {
  const std::lock_guard lock(mutex_);
  draw_if_due(false);
}

void ScanProgress::end_line() {
  const std::lock_guard lock(mutex_);
  testing_ = false;
  if (open_) {
    write_("\n");
    open_ = false;
  }
}

// The caller holds mutex_, which cannot be locked twice by one thread.
void ScanProgress::draw_if_due(bool now_anyway) {
  if (!terminal_ || !testing_) {
    return;
  }
  const Clock::TimePoint now = clock_.now();
  if (!now_anyway && drawn_at_ && now - *drawn_at_ < REDRAW_INTERVAL) {
    return;
  }
  drawn_at_ = now;
  // 10 of 40 done fills 6 of 24 cells; an empty run counts as full, which also avoids dividing by
  // zero.
  const std::size_t filled = total_ == 0 ? BAR_WIDTH : std::min(BAR_WIDTH, done_ * BAR_WIDTH / total_);
  write_("\r[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "] " + counts() + " · " +
         duration_text(now - started_) + "\x1b[K");
  open_ = true;
}

std::string ScanProgress::counts() const {
  return "проверено " + std::to_string(done_) + " из " + std::to_string(total_) + ", живых " + std::to_string(alive_);
}

}  // namespace brisvane::cli
