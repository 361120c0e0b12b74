/*
 * Parses, updates and serialises the per-source ratings so that a file read and written back keeps
 * its member order. Parsing sorts each stored member into either a rated entry or a kept raw one,
 * and serialising weaves the two groups together again. A scan's results are folded into the
 * entries in memory, so a caller loads, updates and then saves. Entries live in a vector for their
 * order, while a name-to-position map finds them and must agree with the vector after every
 * insertion.
 */
#include "scan/source_stats.h"

#include "core/files.h"
#include "core/json.h"

namespace brisvane::source_stats {

// The pointer leads into the entries vector, so it holds only until entry() next inserts a source.
const SourceRating* SourceStats::find(std::string_view source) const {
  const auto it = index_.find(std::string(source));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const SourceRating& SourceStats::get(std::string_view source) const {
  static const SourceRating NEVER_TESTED;
  const SourceRating* found = find(source);
  return found != nullptr ? *found : NEVER_TESTED;
}

SourceRating& SourceStats::entry(std::string_view source) {
  if (const auto it = index_.find(std::string(source)); it != index_.end()) {
    return entries_[it->second].second;
  }
  const std::size_t place = kept_.take(source).value_or(entries_.size());
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(place), std::string(source), SourceRating{});
  // An insertion before the end moves later entries up by one. With three entries and place 1,
  // positions 0, 1, 2 become 0, 2, 3. The new name joins the index only after this loop, or it
  // would be shifted too.
  if (place + 1 < entries_.size()) {
    for (auto& [name, position] : index_) {
      position += position >= place ? 1 : 0;
    }
  }
  index_.emplace(std::string(source), place);
  return entries_[place].second;
}

namespace {

// A stored entry of the ratings' shape; no value for anything else.
std::optional<SourceRating> rating_of(const Json& stored) {
  if (!stored.is_object()) {
    return std::nullopt;
  }
  SourceRating rating;
  bool seen_check = false;
  for (const auto& [name, value] : stored.items()) {
    if (name == "tested" || name == "alive" || name == "last_alive_at" || name == "checked_at") {
      if (!value.is_number()) {
        return std::nullopt;
      }
      const double number = value.get<double>();
      if (name == "tested") {
        rating.tested = number;
      } else if (name == "alive") {
        rating.alive = number;
      } else if (name == "last_alive_at") {
        rating.last_alive_at = number;
        // Member order is data here: the flag is true only if "checked_at" came earlier in the
        // same object.
        rating.alive_stamp_after_check = seen_check;
      } else {
        rating.checked_at = number;
        seen_check = true;
      }
    } else if (name == "zero_streak" || name == "zero_tested") {
      // A fractional form such as 3.0 is refused here, and with it the whole entry, though the
      // counts above accept it.
      if (!value.is_number_integer()) {
        return std::nullopt;
      }
      (name == "zero_streak" ? rating.zero_streak : rating.zero_tested) = value.get<std::int64_t>();
    }
    // Members this version does not know are not carried over.
  }
  return rating;
}

Json entry_json(const SourceRating& rating) {
  Json entry = Json::object();
  entry["tested"] = rating.tested;
  entry["alive"] = rating.alive;
  entry["zero_streak"] = rating.zero_streak;
  entry["zero_tested"] = rating.zero_tested;
  // At most one of the two "last_alive_at" branches runs. An absent stamp is left out, since
  // rating_of would reject a null.
  if (rating.last_alive_at && !rating.alive_stamp_after_check) {
    entry["last_alive_at"] = *rating.last_alive_at;
  }
  if (rating.checked_at) {
    entry["checked_at"] = *rating.checked_at;
  }
  if (rating.last_alive_at && rating.alive_stamp_after_check) {
    entry["last_alive_at"] = *rating.last_alive_at;
  }
  return entry;
}

}  // namespace

SourceStats from_text(std::string_view text) {
  const std::optional<Json> root = parse_json(text, OWN_FILE_LIMITS);
  if (!root || !root->is_object()) {
    return {};
  }
  SourceStats stats;
  // File order matters: keep() records how many entries precede the kept member.
  for (const auto& [source, stored] : root->items()) {
    if (std::optional<SourceRating> rating = rating_of(stored)) {
      stats.entry(source) = *rating;
    } else {
      stats.keep(source, stored);
    }
  }
  return stats;
}

SourceStats load(const paths::fs::path& file) {
  const std::optional<std::string> bytes = files::read_file(file);
  return bytes ? from_text(*bytes) : SourceStats{};
}

std::string to_text(const SourceStats& stats) {
  Json root = Json::object();
  const auto& entries = stats.entries();
  stats.kept().interleave(root, entries.size(),
                          [&](std::size_t i) { root[entries[i].first] = entry_json(entries[i].second); });
  return dump_json(root, JSON_INDENT_1);
}

void save(const SourceStats& stats, const paths::fs::path& file) {
  files::write_file(file, to_text(stats));
}

double alive_rate(const SourceRating& entry) {
  // The priors keep the divisor above zero and soften small samples: 0 live of 10 gives 1/15,
  // about 0.07, not 0.
  return (entry.alive + PRIOR_ALIVE) / (entry.tested + PRIOR_TESTED);
}

bool is_dead(const SourceRating& entry) {
  // Both limits must be met: three empty scans of 2 nodes each reach only 6 tested, so the source
  // is dead after the fifth, at 10.
  return entry.zero_streak >= DEAD_AFTER_ZERO_SCANS && entry.zero_tested >= DEAD_MIN_TESTED;
}

SourceStats& update(SourceStats& stats, const std::vector<Result>& results, const Clock& clock) {
  struct Counts {
    std::string source;
    std::int64_t tested = 0;
    std::int64_t alive = 0;
  };
  std::vector<Counts> counted;  // in the order of each source's first result
  // The keys view the strings in results, which stay put, not those in counted, which move as it
  // grows.
  std::unordered_map<std::string_view, std::size_t> position;
  for (const Result& result : results) {
    if (result.source.empty()) {
      continue;
    }
    const auto [it, added] = position.try_emplace(result.source, counted.size());
    if (added) {
      counted.push_back({result.source});
    }
    Counts& counts = counted[it->second];
    ++counts.tested;
    counts.alive += result.alive ? 1 : 0;
  }

  const double now = clock.wall_seconds();
  for (const Counts& counts : counted) {
    SourceRating& rating = stats.entry(counts.source);
    // Counting first makes the decay apply once per source and scan: 8 tested and 2 alive, then 1
    // live of 6, give 10 and 2.
    rating.tested = rating.tested * DECAY + static_cast<double>(counts.tested);
    rating.alive = rating.alive * DECAY + static_cast<double>(counts.alive);
    if (counts.alive > 0) {
      rating.zero_streak = 0;
      rating.zero_tested = 0;
      // Must run before checked_at is set below, or a source alive in its first scan would look
      // checked earlier.
      if (!rating.last_alive_at) {
        rating.alive_stamp_after_check = rating.checked_at.has_value();
      }
      rating.last_alive_at = now;
    } else {
      rating.zero_streak += 1;
      rating.zero_tested += counts.tested;
    }
    rating.checked_at = now;
  }
  return stats;
}

}  // namespace brisvane::source_stats
