#pragma once
// The network profile, profile.json: for each kind of node (protocol,
// encryption, transport, port) how many nodes of each value were tested and
// how many lived on this network. Its counts never decay. It orders the
// nodes within a source in the next sample (sampling.h) once enough tested
// nodes stand behind it.
//
// Only the fresh sample of a full scan teaches it. Threads: plain values and
// functions of the calling thread; the file has no lock, the last writer
// wins.

#include "core/clock.h"
#include "core/models.h"
#include "core/paths.h"
#include "scan/kept_members.h"
#include "scan/sampling.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::profile {

enum class Kind { Protocol, Security, Transport, Port };
// The kinds in file order, with their member names.
inline constexpr std::array<std::pair<Kind, std::string_view>, 4> KINDS = {{
    {Kind::Protocol, "protocol"},
    {Kind::Security, "security"},
    {Kind::Transport, "transport"},
    {Kind::Port, "port"},
}};

// Tested nodes behind a profile before it steers samples.
inline constexpr std::int64_t MIN_TESTED = 200;
// Tested nodes behind a row of the summary.
inline constexpr std::int64_t SUMMARY_MIN_TOTAL = 5;

struct Tally {
  std::int64_t alive = 0;
  std::int64_t total = 0;

  bool operator==(const Tally&) const = default;
};

// One kind's tallies, keys in the order first seen.
using KindTallies = std::vector<std::pair<std::string, Tally>>;

struct NetworkProfile {
  std::array<KindTallies, KINDS.size()> kinds;  // in KINDS order
  double updated = 0.0;                         // wall-clock seconds of the last update
  // Per kind, the stored members that are no [alive, total] pair: they
  // count for nothing and are written back as they were, until a result
  // counts under their key.
  std::array<scan_files::KeptMembers, KINDS.size()> kept{};

  [[nodiscard]] const KindTallies& of(Kind kind) const { return kinds[static_cast<std::size_t>(kind)]; }
  [[nodiscard]] KindTallies& of(Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

  bool operator==(const NetworkProfile&) const = default;
};

// The stored profile; the empty one (four empty kinds, "updated" 0.0) when
// the file is missing, unreadable, not UTF-8 JSON, or not an object. A kind
// that is missing or no object reads as empty, an "updated" that is no
// number as 0.0; within a kind, a member that is no [alive, total] pair of
// integers with 0 <= alive <= total is kept as it was. Members it does not
// name are ignored. Never throws.
[[nodiscard]] NetworkProfile load(const paths::fs::path& file);
// Writes the whole file (UTF-8, indented by two spaces), creating its
// folder. Throws FileError.
void save(const NetworkProfile& profile, const paths::fs::path& file);
// The file's text for `profile`, and the profile a file holding `text` gives.
[[nodiscard]] std::string to_text(const NetworkProfile& profile);
[[nodiscard]] NetworkProfile from_text(std::string_view text);

// Loads the profile from `file`, counts each result under its protocol,
// security, transport and port (the text after the last ":" of its
// endpoint; an empty key is not counted), stamps "updated" with the clock's
// wall time, saves and returns it. Throws FileError when it cannot save.
NetworkProfile update(const std::vector<Result>& results, const paths::fs::path& file, const Clock& clock);

// A node's chance of working by the profile: the mean over the four kinds of
// (alive + 1) / (total + 2) for the node's value, 0.5 for a value never
// seen. The scorer holds its own copy of the rates.
[[nodiscard]] sampling::Scorer scorer(const NetworkProfile& profile);
// Whether the "protocol" totals add up to at least `minimum` tested nodes.
[[nodiscard]] bool has_data(const NetworkProfile& profile, std::int64_t minimum = MIN_TESTED);

struct SummaryRow {
  std::string key;
  std::int64_t alive = 0;
  std::int64_t total = 0;
  double rate = 0.0;  // alive / total

  bool operator==(const SummaryRow&) const = default;
};
// The rows of one kind with at least `minimum` tested, best rate first, then
// most alive; rows equal in both keep the kind's order.
[[nodiscard]] std::vector<SummaryRow> summary(const NetworkProfile& profile, Kind kind = Kind::Protocol,
                                              std::int64_t minimum = SUMMARY_MIN_TOTAL);

}  // namespace brisvane::profile
