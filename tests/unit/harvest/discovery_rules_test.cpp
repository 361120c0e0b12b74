// Discovery without the network: file scores and picks, the shapes of search
// answers, the URLs built from them, and the cache file.

#include "core/files.h"
#include "harvest/discovery.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace brisvane::discovery {
namespace {

struct ScoreCase {
  std::string path;
  std::int64_t size;
  double score;
};

// Pins the score of a repository file from its path and size. Zero goes to files of the wrong
// size, with an unwanted extension, inside an excluded folder, or without a telling name.
TEST(FileScore, FollowsNameExtensionFolderAndSize) {
  // Hints come from the last path component: "/sub/mix.txt" and "/mix.txt" both score 13, so the
  // "sub" folder adds nothing. Folder names work the other way and can only rule a file out here.
  // The size window includes both ends, 2000 and 8000000 bytes.
  const std::vector<ScoreCase> cases = {
      {"/sub/mix.txt", 5000, 13},
      {"/archive/sub/mix.txt", 5000, 0},
      {"/Docs/mix.txt", 5000, 0},
      {"/doc/mix.txt", 5000, 0},
      {"/ARCHIVES/mix.txt", 5000, 0},
      {"/.github/all.txt", 5000, 0},
      {"/tests/all.txt", 5000, 0},
      {"/latest/all.txt", 5000, 14},  // "test" only as a whole folder name
      {"/oldies/all.txt", 5000, 14},  // likewise "old"
      {"/archive.txt", 5000, 0},      // a file, not a folder
      {"configs.TXT", 5000, 11},      // lower-cased first
      {"/readme.md", 5000, 0},        // extension
      {"/sub", 5000, 12},             // no extension
      {"/class.txt", 5000, 7},        // "ss" inside the stem
      {"/mix.txt", 1999, 0},          // one byte below MIN_FILE_BYTES
      {"/mix.txt", 2000, 13},
      {"/mix.txt", 8000000, 13},
      {"/mix.txt", 8000001, 0},  // one byte above MAX_FILE_BYTES
      {"/mix.json", 5000, 0},
      {"/list.sub", 5000, 0},  // the extension is no hint
      {"/.sub", 5000, 12},     // a leading dot starts no extension
      {"/sub.", 5000, 12},     // nor does a trailing one
      {"/all.tar.gz", 5000, 0},
      {"/proxy.conf", 5000, 3},
      {"/nodes.list", 5000, 4},
      {"/base64", 5000, 1},
      {"/hysteria2", 5000, 6},
      {"/random.txt", 5000, 0},
      {"/sub_dir.x/readme", 5000, 0},  // only the last component counts
  };
  for (const ScoreCase& c : cases) {
    // Exact comparison of doubles holds because the expected scores are small whole numbers.
    EXPECT_EQ(file_score(c.path, c.size), c.score) << c.path << " size " << c.size;
  }
}

TEST(PickFiles, BestThreeWithTiesInListingOrder) {
  const Json files = Json::parse(R"([
    {"name": "/vless.txt", "size": 5000},
    {"name": "/a/sub.txt", "size": 5000},
    {"name": "/readme.md", "size": 5000},
    {"name": "/b/sub.txt", "size": 5000},
    {"name": "/all.txt", "size": 100},
    {"name": "/c/sub", "size": 9000},
    {"name": "/mix.txt", "size": 3000}
  ])");
  // "/mix.txt" is listed last but leads on score. "/all.txt" would outscore it, 14 to 13 in the
  // table above, but its 100 bytes are below the minimum. The two "sub.txt" files have equal names
  // and sizes, so they keep their listing order.
  EXPECT_EQ(pick_files(files), (std::vector<std::string>{"/mix.txt", "/a/sub.txt", "/b/sub.txt"}));
  // The second argument caps the number of picks; without it the cap is three.
  EXPECT_EQ(pick_files(files, 1), std::vector<std::string>{"/mix.txt"});
}

TEST(PickFiles, OddEntriesAreSkippedNeverFatal) {
  // A size has to be a JSON number: 4096.5 passes, while true, null and "5000" drop the entry. The
  // two usable entries come last, which shows that the odd ones before them do not stop the scan.
  const Json files = Json::parse(R"([
    "just text", 42, null, [],
    {"size": 5000},
    {"name": 7, "size": 5000},
    {"name": "", "size": 5000},
    {"name": "/no-size/all.txt"},
    {"name": "/null-size/all.txt", "size": null},
    {"name": "/text-size/all.txt", "size": "5000"},
    {"name": "/bool-size/all.txt", "size": true},
    {"name": "/real-size/sub.txt", "size": 4096.5},
    {"name": "/ok/mix.txt", "size": 5000}
  ])");
  EXPECT_EQ(pick_files(files), (std::vector<std::string>{"/ok/mix.txt", "/real-size/sub.txt"}));
  // The argument must be the listing array itself; an object wrapping it under "files" gives no
  // picks.
  for (const char* odd : {R"({"files": []})", "null", "17", R"("text")"}) {
    EXPECT_TRUE(pick_files(Json::parse(odd)).empty()) << odd;
  }
}

TEST(SearchAnswer, ReposInOrderWithMainForAMissingBranch) {
  // Names and branches later fill the {repo} and {branch} places of a URL, so a name must be
  // exactly owner/name without "..", "?" or "#". A missing, empty or null branch falls back to
  // "main", but a malformed one such as "dev branch" drops the whole repository. Slashes and dots
  // inside "release/v2.x" are fine.
  const Json answer = Json::parse(R"({"items": [
    {"full_name": "alice/configs", "default_branch": "master"},
    {"full_name": "bob/subs"},
    {"full_name": "carol/empty-branch", "default_branch": ""},
    {"full_name": "dave/null-branch", "default_branch": null},
    {"full_name": "erin/release", "default_branch": "release/v2.x"},
    {"default_branch": "main"},
    {"full_name": 12},
    {"full_name": "no-slash"},
    {"full_name": "a/b/c"},
    {"full_name": "../etc"},
    {"full_name": "x/y?z"},
    {"full_name": "x/y#z"},
    {"full_name": "x/y", "default_branch": "../../other"},
    {"full_name": "x/z", "default_branch": "dev branch"},
    "not an object"
  ]})");
  EXPECT_EQ(repos_of_answer(answer), (std::vector<Repo>{{"alice/configs", "master"},
                                                        {"bob/subs", "main"},
                                                        {"carol/empty-branch", "main"},
                                                        {"dave/null-branch", "main"},
                                                        {"erin/release", "release/v2.x"}}));
  for (const char* odd : {R"({})", R"({"items": {"full_name": "a/b"}})", R"({"items": "a/b"})", "[]", "null"}) {
    EXPECT_TRUE(repos_of_answer(Json::parse(odd)).empty()) << odd;
  }
}

// Starts from the built-in constants and points both addresses at loopback, so the expected URLs
// do not depend on the defaults.
Environment stand_in_environment() {
  Environment env = Environment::from_constants({});
  env.search_url = "https://127.0.0.1:4443/search/repositories";
  // No slash stands between {branch} and {path}: the path has to bring its own, which is why
  // "sub.txt" is refused further down.
  env.raw_url = "https://127.0.0.1:4443/{repo}/{branch}{path}";
  return env;
}

TEST(SearchRequest, DatesAreUtcDaysAWeekEarlier) {
  // The UTC day whatever the machine's zone (make test runs this under
  // UTC+14 and UTC-11): the last and first second of a UTC day, and noon.
  const struct {
    std::time_t at;
    const char* since;
  } cases[] = {
      {1709423999, "2024-02-24"},  // 2024-03-02 23:59:59 UTC
      {1709424000, "2024-02-25"},  // 2024-03-03 00:00:00 UTC
      {1709467200, "2024-02-25"},  // 2024-03-03 12:00:00 UTC: a week earlier crosses into a leap February
      {1709510399, "2024-02-25"},  // 2024-03-03 23:59:59 UTC
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pushed_since(c.at), c.since) << c.at;
  }
}

TEST(SearchRequest, PercentEncodesTheQuery) {
  const std::time_t noon = 1709467200;  // 2024-03-03 12:00 UTC
  EXPECT_EQ(search_request_url(stand_in_environment(), "vless subscription", noon),
            "https://127.0.0.1:4443/search/repositories?q=vless%20subscription%20pushed%3A%3E2024-02-25"
            "&sort=updated&per_page=50");
  EXPECT_EQ(search_request_url(stand_in_environment(), "topic:v2ray-config", noon),
            "https://127.0.0.1:4443/search/repositories?q=topic%3Av2ray-config%20pushed%3A%3E2024-02-25"
            "&sort=updated&per_page=50");
  EXPECT_TRUE(search_request_url(Environment::from_constants({}), "x", noon)
                  .starts_with("https://api.github.com/search/repositories?q=x%20pushed"));
}

TEST(RawFileUrl, EncodesPathsAndRefusesOddOnes) {
  const Environment env = stand_in_environment();
  const Repo repo{"alice/configs", "main"};
  EXPECT_EQ(raw_file_url(env, repo, "/sub/mix.txt"), "https://127.0.0.1:4443/alice/configs/main/sub/mix.txt");
  EXPECT_EQ(raw_file_url(env, repo, "/Base64/Config list10_base64.txt"),
            "https://127.0.0.1:4443/alice/configs/main/Base64/Config%20list10_base64.txt");
  // A plus sign is literal in a URL path, so it stays as it is.
  EXPECT_EQ(raw_file_url(env, repo, "/BLACK_SS+All_RUS.txt"),
            "https://127.0.0.1:4443/alice/configs/main/BLACK_SS+All_RUS.txt");
  // Left raw, "?" would start a query, "#" a fragment, and "%" would read as an escape.
  EXPECT_EQ(raw_file_url(env, repo, "/a?b#c%d.txt"), "https://127.0.0.1:4443/alice/configs/main/a%3Fb%23c%25d.txt");
  // Non-ASCII letters are escaped byte by byte from their UTF-8 form, so the first letter gives
  // %D0%BF.
  EXPECT_EQ(raw_file_url(env, repo, "/подписка.txt"),
            "https://127.0.0.1:4443/alice/configs/main/%D0%BF%D0%BE%D0%B4%D0%BF%D0%B8%D1%81%D0%BA%D0%B0.txt");
  // Refused in turn: no leading slash, a ".." or "." component, an empty component, a trailing
  // slash, a control character, and an empty path. These give no URL instead of a repaired one.
  for (const char* odd : {"sub.txt", "/../x/sub.txt", "/a/./sub.txt", "//sub.txt", "/a/", "/a\nb.txt", ""}) {
    EXPECT_EQ(raw_file_url(env, repo, odd), std::nullopt) << odd;
  }
  EXPECT_EQ(raw_file_url(Environment::from_constants({}), Repo{"o/r", "master"}, "/s"),
            "https://raw.githubusercontent.com/o/r/master/s");
}

TEST(CacheFile, WritesIndentOneAndReadsBack) {
  testing::TempDir dir;
  // The test never creates the "new" folder, so saving has to do it.
  const auto file = dir.path() / "new" / "discovered.json";
  save_cached(CachedList{{"https://x.example/a", "https://x.example/ф"}, 1700000000.25}, file);
  // The exact text fixes one-space indentation, "found_at" before "urls", non-ASCII letters
  // written unescaped, and no newline at the end.
  EXPECT_EQ(
      files::read_file(file),
      "{\n \"found_at\": 1700000000.25,\n \"urls\": [\n  \"https://x.example/a\",\n  \"https://x.example/ф\"\n ]\n}");
  const CachedList back = load_cached(file);
  EXPECT_EQ(back.urls, (std::vector<std::string>{"https://x.example/a", "https://x.example/ф"}));
  // Exact equality is fair here: a fraction of .25 is stored in a double without rounding.
  EXPECT_EQ(back.found_at, 1700000000.25);
}

TEST(CacheFile, BadFilesReadAsNoCache) {
  testing::TempDir dir;
  const auto file = dir.path() / "discovered.json";
  EXPECT_TRUE(load_cached(file).urls.empty());  // missing
  // One bad part discards the whole cache: a single number among the urls does not leave a shorter
  // list, and a list without a numeric time is not used either.
  const std::vector<std::string> bad = {
      "",
      "not json",
      "{\"found_at\": 1.0, \"urls\": [\"a\"]",
      "[\"a\"]",
      "{\"urls\": [\"a\"]}",
      "{\"found_at\": 1.0}",
      "{\"found_at\": \"1.0\", \"urls\": [\"a\"]}",
      "{\"found_at\": true, \"urls\": [\"a\"]}",
      "{\"found_at\": 1.0, \"urls\": \"a\"}",
      "{\"found_at\": 1.0, \"urls\": [\"a\", 2]}",
      "\xFF\xFE{}",
  };
  for (const std::string& content : bad) {
    files::write_file(file, content);
    const CachedList list = load_cached(file);
    EXPECT_TRUE(list.urls.empty()) << content;
    // Zero matters as well as the empty list: is_fresh(0.0, now) is false in the next test, so a
    // failed load also counts as stale.
    EXPECT_EQ(list.found_at, 0.0) << content;
  }
  // Member order and unknown members do not matter, and a whole number is accepted as the time.
  files::write_file(file, "{\"urls\": [\"a\"], \"found_at\": 5, \"extra\": 1}");
  EXPECT_EQ(load_cached(file).urls, std::vector<std::string>{"a"});
  EXPECT_EQ(load_cached(file).found_at, 5.0);
}

TEST(CacheFile, FreshForADayAndNeverFromTheFuture) {
  const double now = 1'800'000'000.0;
  EXPECT_TRUE(is_fresh(now - 23 * 3600.0, now));
  EXPECT_FALSE(is_fresh(now - 25 * 3600.0, now));
  // The limit itself is already stale: the age must be strictly below CACHE_TTL_S.
  EXPECT_FALSE(is_fresh(now - CACHE_TTL_S, now));
  // A time ahead of the clock, as after the clock is set back, would otherwise give a negative age
  // and pass as fresh.
  EXPECT_FALSE(is_fresh(now + 3600.0, now));
  EXPECT_FALSE(is_fresh(0.0, now));
}

}  // namespace
}  // namespace brisvane::discovery
