#pragma once
// The pure rules of discovery: the fixed queries and limits, file scores and
// picks, the shapes of the search and listing answers, the URLs built from
// them, and the day-long cache file. Nothing here touches the network.

#include "core/endpoints.h"
#include "core/json.h"
#include "core/paths.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::discovery {

inline constexpr std::string_view UA = endpoints::DISCOVERY_UA;
inline constexpr std::array<std::string_view, 6> SEARCH_QUERIES = {
    "v2ray config",
    "vless subscription",
    "topic:v2ray-config",
    "free proxy configs vless",
    "shadowsocks subscription",
    "vpn configs russia",
};
inline constexpr int FRESH_DAYS = 7;              // only repositories pushed to within this many days
inline constexpr int REPOS_PER_QUERY = 50;        // one page of each search
inline constexpr std::size_t MAX_REPOS = 120;     // repositories listed at most, after merging
inline constexpr std::size_t FILES_PER_REPO = 3;  // files taken at most from one repository
inline constexpr double CACHE_TTL_S = 86400.0;    // how long a cached list is fresh
inline constexpr double REQUEST_TIMEOUT_S = 20.0;
inline constexpr std::size_t LISTING_CONCURRENCY = 16;
inline constexpr std::int64_t MIN_FILE_BYTES = 2000;
inline constexpr std::int64_t MAX_FILE_BYTES = 8000000;
// Body limit of one search or listing answer.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{8} * 1024 * 1024;
// Name fragments, best first.
inline constexpr std::array<std::string_view, 14> NAME_HINTS = {
    "all", "mix",      "sub",     "config", "vless", "vmess", "trojan",
    "ss",  "hysteria", "reality", "node",   "proxy", "v2ray", "base64",
};
// Accepted file-name extensions; "" is none.
inline constexpr std::array<std::string_view, 5> TEXT_SUFFIXES = {"", ".sub", ".txt", ".conf", ".list"};
// Folders whose files are never taken (case-insensitive, anywhere in the path).
inline constexpr std::string_view SKIP_DIRS = R"((^|/)(archive|history|old|backup|\.github|docs?|assets|test)s?/)";

// One repository as passed between the steps.
struct Repo {
  std::string repo;    // full name, owner/name
  std::string branch;  // default branch

  bool operator==(const Repo&) const = default;
};

// How much a file looks like a subscription list; 0 means not at all.
[[nodiscard]] double file_score(std::string_view path, std::int64_t size);

// Up to `limit` paths of one listing's "files" array, best score first, ties
// in listing order. Entries that are not objects or lack a text "name" are
// skipped; a missing or non-numeric "size" reads as 0. Anything but an array
// gives none.
[[nodiscard]] std::vector<std::string> pick_files(const Json& files, std::size_t limit = FILES_PER_REPO);

// The "pushed:>" date of a search made at `now`: the UTC date FRESH_DAYS
// days earlier, YYYY-MM-DD.
[[nodiscard]] std::string pushed_since(std::time_t now);

// The repositories of one search answer, in answer order. Items whose
// "full_name" is not a plain owner/name, or whose "default_branch" is not a
// plain branch name, are skipped; a missing or empty branch is "main".
[[nodiscard]] std::vector<Repo> repos_of_answer(const Json& answer);

// The search request for one query made at `now`: SEARCH_URL with "q" =
// query + " pushed:>" + pushed_since(now), "sort" = "updated" and
// "per_page" = REPOS_PER_QUERY, every value percent-encoded.
[[nodiscard]] std::string search_request_url(const Environment& env, std::string_view query, std::time_t now);

// The raw-file URL of one listing path in a repository, each path segment
// percent-encoded (RFC 3986 pchar kept); none for a path that is not a clean
// absolute path.
[[nodiscard]] std::optional<std::string> raw_file_url(const Environment& env, const Repo& repo, std::string_view path);

struct CachedList {
  std::vector<std::string> urls;
  double found_at = 0.0;  // wall-clock seconds; 0.0 when there is no usable cache
};
// The cache, or an empty list with 0.0 when the file is missing, unreadable,
// not JSON, or lacks either member or has it of the wrong kind.
[[nodiscard]] CachedList load_cached(const paths::fs::path& file);
// Writes the cache (indent 1, "found_at" then "urls"). Throws FileError.
void save_cached(const CachedList& list, const paths::fs::path& file);
// Whether a cache written at `found_at` is still fresh at `now`. A time in
// the future (a clock set back) is not fresh, or the list would stick.
[[nodiscard]] bool is_fresh(double found_at, double now);

}  // namespace brisvane::discovery
