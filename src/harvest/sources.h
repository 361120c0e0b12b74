#pragma once
// The user's list of subscription sources, sources.txt: one URL a line,
// "#" comments. A new installation starts from the built-in defaults, and
// sources written off as dead are taken out of user files.
//
// Threads: everything runs on the calling thread; the file has no lock (only
// a user-started scan writes it, the user may edit it between scans).

#include "core/endpoints.h"
#include "core/paths.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::sources {

// First line of a freshly created sources.txt.
inline constexpr std::string_view SOURCES_COMMENT = "# По одному URL подписки в строке. '#' — комментарий.";

// The built-in lists live with the other outside addresses
// (core/endpoints.h); a run uses those of its Environment, which the lab
// points at its own lists.
using endpoints::DEFAULT_SOURCES;
using endpoints::RETIRED_SOURCES;

// The lists a sources.txt is kept with: what a new file starts with, and the
// sources written off as dead.
struct SourceLists {
  std::vector<std::string> defaults;
  std::vector<std::string> retired;

  [[nodiscard]] static SourceLists of(const Environment& env);
};

// The source URLs of the file in file order, duplicates kept. Lines are
// trimmed; blank lines and lines beginning with "#" are skipped; any line
// break is accepted and a leading byte-order mark is ignored. Creates the
// file from `lists.defaults` first when it does not exist. Throws FileError when
// the file cannot be read or written (a folder in its place included: a scan
// must never run silently without the user's sources), ValueError when it is
// not UTF-8.
[[nodiscard]] std::vector<std::string> load_sources(const paths::fs::path& file, const SourceLists& lists);

struct SyncChanges {
  std::vector<std::string> added;    // defaults appended, in the defaults' order
  std::vector<std::string> removed;  // retired entries taken out, in file order
};
// Appends the defaults missing from the file and removes retired entries,
// keeping every other line (comments and blanks included) as it was. Writes
// the file only when something changed. Throws as load_sources.
SyncChanges sync_defaults(const paths::fs::path& file, const SourceLists& lists);

}  // namespace brisvane::sources
