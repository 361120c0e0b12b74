#pragma once
// Source ratings, source_stats.json: per subscription source a decaying
// count of tested and live nodes, and the streak of scans that found nothing
// alive in it, which retires discovered sources that stay dead. The
// ratings weigh each source's share of the next sample.
//
// Only the fresh sample of a full scan teaches them. Threads: plain values
// and functions of the calling thread; the file has no lock, the last
// writer wins.

#include "core/clock.h"
#include "core/models.h"
#include "core/paths.h"
#include "scan/kept_members.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brisvane::source_stats {

inline constexpr double DECAY = 0.5;         // weight of the old counts at each update
inline constexpr double PRIOR_ALIVE = 1.0;   // live nodes assumed before any data
inline constexpr double PRIOR_TESTED = 5.0;  // tested nodes assumed before any data
inline constexpr std::int64_t DEAD_AFTER_ZERO_SCANS = 3;
inline constexpr std::int64_t DEAD_MIN_TESTED = 10;  // nodes tested during that streak

// One source's entry. Missing members of a stored entry read as 0 (the
// stamps as absent).
struct SourceRating {
  double tested = 0.0;  // decayed count of tested nodes
  double alive = 0.0;   // decayed count of live nodes
  std::int64_t zero_streak = 0;  // scans in a row that tested the source and found nothing alive
  std::int64_t zero_tested = 0;  // nodes tested during the current streak
  std::optional<double> last_alive_at;  // wall-clock seconds of the last scan with a live node
  std::optional<double> checked_at;     // wall-clock seconds of the last scan that tested it
  // Members stand in the file in the order they were first written: a source
  // that found its first live node only after it had been checked has
  // "last_alive_at" after "checked_at".
  bool alive_stamp_after_check = false;

  bool operator==(const SourceRating&) const = default;
};

// The ratings of every source, in the order each was first rated.
class SourceStats {
 public:
  [[nodiscard]] const SourceRating* find(std::string_view source) const;
  // The entry of `source`, or an empty one (never tested) when it has none.
  [[nodiscard]] const SourceRating& get(std::string_view source) const;
  // The entry of `source`, made empty when missing: in the place of a kept
  // member of that name, else at the end.
  SourceRating& entry(std::string_view source);

  [[nodiscard]] const std::vector<std::pair<std::string, SourceRating>>& entries() const { return entries_; }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  // The stored members that are no entry of the ratings' shape: they rate
  // nothing and are written back as they were.
  [[nodiscard]] const scan_files::KeptMembers& kept() const { return kept_; }
  void keep(std::string source, Json stored) { kept_.keep(entries_.size(), std::move(source), std::move(stored)); }

  bool operator==(const SourceStats& other) const { return entries_ == other.entries_ && kept_ == other.kept_; }

 private:
  std::vector<std::pair<std::string, SourceRating>> entries_;
  scan_files::KeptMembers kept_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The stored ratings; empty when the file is missing, unreadable, not UTF-8
// JSON, or not an object. A member that is no entry of the ratings' shape
// (an object whose counts and stamps are numbers and whose streaks are
// integers) rates nothing and is kept as it was. Never throws.
[[nodiscard]] SourceStats load(const paths::fs::path& file);
// Writes the whole file (UTF-8, indented by one space), creating its folder.
// Throws FileError.
void save(const SourceStats& stats, const paths::fs::path& file);
// The file's text for `stats`, and the ratings a file holding `text` gives.
[[nodiscard]] std::string to_text(const SourceStats& stats);
[[nodiscard]] SourceStats from_text(std::string_view text);

// (alive + PRIOR_ALIVE) / (tested + PRIOR_TESTED): 0.2 for a source never tested.
[[nodiscard]] double alive_rate(const SourceRating& entry);
// Three scans in a row without a live node among at least ten tested.
[[nodiscard]] bool is_dead(const SourceRating& entry);

// Adds one scan's results: per source (results without one are left out)
// the counts decay and grow, the streak grows or resets, and both stamps
// take the clock's wall time, read once. Sources this scan did not test are
// left as they were. Does not save.
SourceStats& update(SourceStats& stats, const std::vector<Result>& results, const Clock& clock);

}  // namespace brisvane::source_stats
