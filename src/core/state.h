#pragma once
// The stores: the user's settings, the results cache of the last scan and
// the session record of the working connection, the three files that carry
// state between moments and runs. Loaders never fail: a missing, torn or
// foreign file reads as the defaults or as empty. Writers create the data
// folders, replace the whole file atomically and let a write failure reach
// the caller.
//
// The stores take no locks; each save writes the whole value it is given.

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "core/paths.h"

#include <string>
#include <string_view>
#include <vector>

namespace brisvane::state {

// The 14 settings in the order a fresh file lists them.
[[nodiscard]] const Json& default_settings();

// The defaults with the stored object laid over them. A stored object without
// "tun_default_applied" predates the move to TUN: its mode becomes "tun", the
// mark is set and the merged settings are saved at once; a failure of that
// save reaches the caller (FileError), as every write failure does.
[[nodiscard]] Json load_settings(const paths::fs::path& file);
struct LoadedSettings;
// The same, saying too why a file that exists could not be read (the
// defaults are then used and the file is left as it is).
[[nodiscard]] LoadedSettings read_settings(const paths::fs::path& file);
void save_settings(const Json& settings, const paths::fs::path& file);

struct CachedResults {
  std::vector<Result> results;
  double saved_at = 0.0;
  // The OS's words when the file exists but cannot be read (a folder in its
  // place, no rights); empty otherwise. The results are then empty.
  std::string unreadable{};
};

// "saved_at" = the clock's wall time, then every result in the given order.
void save_results(const std::vector<Result>& results, const paths::fs::path& file, const Clock& clock);
// Entries that are not results, or whose node is missing or cannot be
// rebuilt, are skipped.
[[nodiscard]] CachedResults load_results(const paths::fs::path& file);

void save_session(const Json& record, const paths::fs::path& file);
// The stored record, or an empty object.
[[nodiscard]] Json load_session(const paths::fs::path& file);
// No error when there is no session file.
void clear_session(const paths::fs::path& file);

// The loaders' parsing, without the file: what the loaders return for a file
// holding `text`. settings_from_text also says whether the stored object
// lacks the TUN mark (the loader then saves the result).
struct LoadedSettings {
  Json settings;
  bool needs_migration_save = false;
  // The OS's words when the file exists but cannot be read; empty otherwise.
  std::string unreadable{};
};
[[nodiscard]] LoadedSettings settings_from_text(std::string_view text);
[[nodiscard]] CachedResults results_from_text(std::string_view text);
[[nodiscard]] Json session_from_text(std::string_view text);

// A "prefer" or "exclude" setting as country codes: split at commas, blanks
// trimmed, upper-cased, empty pieces dropped.
[[nodiscard]] std::vector<std::string> country_codes(std::string_view setting);

}  // namespace brisvane::state
