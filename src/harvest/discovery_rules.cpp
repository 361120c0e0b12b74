// The pure rules of discovery: file scores and picks, answer shapes, URL
// building and the cache file.

#include "harvest/discovery_rules.h"

#include "core/files.h"
#include "net/url.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <utility>

namespace brisvane::discovery {

namespace {

// Compiled on the first call and shared afterwards; building a std::regex for every listed file
// would be costly. A folder has to match from its first letter: "/docs/all.txt" is skipped,
// "/mydocs/all.txt" is not.
const std::regex& skip_dirs() {
  static const std::regex SKIP_DIRS_PATTERN(std::string(SKIP_DIRS), std::regex::ECMAScript | std::regex::icase);
  return SKIP_DIRS_PATTERN;
}

// Characters a path segment may hold as they are (RFC 3986 pchar).
constexpr std::string_view PATH_KEEP = "!$&'()*+,;=:@";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One segment of an owner/name or branch: letters, digits, "-", "_" and
// ".", and not a dot segment. These names go into URL paths, so anything else
// could point a request somewhere else.
bool is_plain_segment(std::string_view part) {
  if (part.empty() || part == "." || part == "..") {
    return false;
  }
  return std::all_of(part.begin(), part.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // "~" is unreserved in a URL but is not accepted in these names.
    return is_unreserved(c) && c != '~';
  });
}

// Plain segments joined by "/": exactly `segments` of them, or any number when 0.
bool is_plain_path(std::string_view text, std::size_t segments) {
  const std::vector<std::string_view> parts = text::split(text, '/');
  return std::all_of(parts.begin(), parts.end(), is_plain_segment) && (segments == 0 || parts.size() == segments);
}

double score_of(std::string_view path, double size) {
  // The lower bound is written as a negated >= so that a NaN fails it as well. An entry without a
  // size arrives as 0 and is dropped here, being under MIN_FILE_BYTES.
  if (!(size >= static_cast<double>(MIN_FILE_BYTES)) || size > static_cast<double>(MAX_FILE_BYTES)) {
    return 0.0;
  }
  if (std::regex_search(path.begin(), path.end(), skip_dirs())) {
    return 0.0;
  }
  const std::string lowered = text::ascii_lower(path);
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // file name.
  const std::string_view component = std::string_view(lowered).substr(lowered.rfind('/') + 1);
  const std::size_t dot = component.rfind('.');
  // A dot at the very front or end does not begin an extension. ".sub" therefore has none, passes
  // the suffix test through the "" entry, and keeps its whole name as the stem.
  const bool has_extension = dot != std::string_view::npos && dot != 0 && dot + 1 != component.size();
  const std::string_view extension = has_extension ? component.substr(dot) : std::string_view();
  if (std::find(TEXT_SUFFIXES.begin(), TEXT_SUFFIXES.end(), extension) == TEXT_SUFFIXES.end()) {
    return 0.0;
  }
  const std::string_view stem = has_extension ? component.substr(0, dot) : component;
  // The first hint found decides, and its position is the score, from 14 for the first down to 1
  // for the last. "sub_vless.txt" scores 12 for "sub", not 10 for "vless". Hints match inside
  // words too, so "wallet.txt" scores 14 through "all". Reordering NAME_HINTS changes which files
  // are picked.
  for (std::size_t i = 0; i < NAME_HINTS.size(); ++i) {
    if (stem.find(NAME_HINTS[i]) != std::string_view::npos) {
      return static_cast<double>(NAME_HINTS.size() - i);
    }
  }
  return 0.0;
}

// Read as a double so that whole and fractional JSON numbers both work, and so that a huge value
// fails the upper bound in score_of() without an integer overflow.
double size_of(const Json& entry) {
  const auto size = entry.find("size");
  if (size == entry.end() || !size->is_number()) {
    return 0.0;
  }
  return size->get<double>();
}

}  // namespace

double file_score(std::string_view path, std::int64_t size) {
  return score_of(path, static_cast<double>(size));
}

std::vector<std::string> pick_files(const Json& files, std::size_t limit) {
  if (!files.is_array()) {
    return {};
  }
  struct Scored {
    double score;
    std::string path;
  };
  std::vector<Scored> scored;
  for (const Json& entry : files) {
    if (!entry.is_object()) {
      continue;
    }
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      continue;
    }
    // A reference into `files`; the text is copied only for entries that score, which spares a
    // copy for the rest of a long listing.
    const std::string& path = name->get_ref<const std::string&>();
    if (const double score = score_of(path, size_of(entry)); score > 0.0) {
      scored.push_back(Scored{score, path});
    }
  }
  // Scores take few distinct values, so ties are common; the stable sort makes the pick depend on
  // the listing order alone.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) {
    paths.push_back(std::move(scored[i].path));
  }
  return paths;
}

std::string pushed_since(std::time_t now) {
  using namespace std::chrono;
  // A UTC day: the search service reads "pushed:>" dates as UTC days, and
  // a local date is a day off wherever the zone is far from UTC.
  const year_month_day since{floor<days>(system_clock::from_time_t(now)) - days(FRESH_DAYS)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(since.year()), static_cast<unsigned>(since.month()),
                     static_cast<unsigned>(since.day()));
}

std::vector<Repo> repos_of_answer(const Json& answer) {
  std::vector<Repo> repos;
  if (!answer.is_object()) {
    return repos;
  }
  const auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) {
    return repos;
  }
  for (const Json& item : *items) {
    if (!item.is_object()) {
      continue;
    }
    const auto full_name = item.find("full_name");
    if (full_name == item.end() || !full_name->is_string() ||
        !is_plain_path(full_name->get_ref<const std::string&>(), 2)) {
      continue;
    }
    std::string branch = "main";
    if (const auto given = item.find("default_branch");
        given != item.end() && given->is_string() && !given->get_ref<const std::string&>().empty()) {
      // A branch that is given but not plain, such as "fix#1", drops the whole repository. Falling
      // back to "main" would ask for a branch that the answer did not name.
      if (!is_plain_path(given->get_ref<const std::string&>(), 0)) {
        continue;
      }
      branch = given->get<std::string>();
    }
    repos.push_back(Repo{full_name->get<std::string>(), std::move(branch)});
  }
  return repos;
}

std::optional<std::string> raw_file_url(const Environment& env, const Repo& repo, std::string_view path) {
  if (!path.starts_with('/')) {
    return std::nullopt;
  }
  std::string encoded;
  for (const std::string_view part : text::split(path.substr(1), '/')) {
    const bool has_control = std::any_of(part.begin(), part.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c < 0x20 || c == 0x7F;
    });
    if (part.empty() || part == "." || part == ".." || has_control) {
      return std::nullopt;
    }
    encoded += '/';
    // A valid URL whatever the file is called: "#" would start a fragment,
    // "?" a query, "%" an escape, and blanks or non-ASCII letters are no URL
    // text; the stored URL stays the one the request goes to.
    encoded += net::percent_encode(part, PATH_KEEP);
  }
  return expand_url(env.raw_url, {{"repo", repo.repo}, {"branch", repo.branch}, {"path", encoded}});
}

std::string search_request_url(const Environment& env, std::string_view query, std::time_t now) {
  // The date condition is part of the search text, so it is joined to the query before encoding;
  // its space, ":" and ">" travel inside the one "q" value.
  const std::string q = fmt::format("{} pushed:>{}", query, pushed_since(now));
  // The configured address may already carry a query, in which case the parameters are added with
  // "&" and not with a second "?".
  const char joiner = env.search_url.find('?') == std::string::npos ? '?' : '&';
  return env.search_url + joiner +
         net::encode_query({{"q", q}, {"sort", "updated"}, {"per_page", std::to_string(REPOS_PER_QUERY)}});
}

CachedList load_cached(const paths::fs::path& file) {
  // Each unusable state of the file gives the same empty list, which discovered_sources() answers
  // with a new search, so a damaged cache is not an error.
  const std::optional<std::string> bytes = files::read_file(file);
  if (!bytes) {
    return {};
  }
  const std::optional<Json> root = parse_json(*bytes);
  if (!root || !root->is_object()) {
    return {};
  }
  const auto found_at = root->find("found_at");
  const auto urls = root->find("urls");
  if (found_at == root->end() || !found_at->is_number() || urls == root->end() || !urls->is_array()) {
    return {};
  }
  CachedList list;
  for (const Json& url : *urls) {
    if (!url.is_string()) {
      // One entry that is not text discards the whole list, including the URLs already collected,
      // so a partly readable cache is not used.
      return {};
    }
    list.urls.push_back(url.get<std::string>());
  }
  list.found_at = found_at->get<double>();
  return list;
}

void save_cached(const CachedList& list, const paths::fs::path& file) {
  Json root = Json::object();
  root["found_at"] = list.found_at;
  root["urls"] = list.urls;
  files::write_file(file, dump_json(root, JSON_INDENT_1));
}

bool is_fresh(double found_at, double now) {
  const double age_s = now - found_at;
  // The upper bound is exclusive: a list 86399 seconds old is fresh, one of 86400 is not. A
  // negative age comes from a `found_at` later than `now`.
  return age_s >= 0.0 && age_s < CACHE_TTL_S;
}

}  // namespace brisvane::discovery
