// Discovery end to end against stand-ins for search, listings and raw files,
// and the day-long cache around it.

#include "harvest/discovery.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "harvest/fetchers.h"
#include "async/run_blocking.h"
#include "net/tls.h"
#include "support/fake_clock.h"
#include "support/github_standins.h"
#include "support/process_log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

namespace brisvane::discovery {
namespace {

using testing::GithubStandIns;
using testing::ListedFile;
using testing::Reply;

// The fake clock is made anew on each call, so every run starts at the same fake time. That lets a
// test work out the date in the queries from another fresh FakeClock.
std::vector<std::string> run_discover(const Environment& env) {
  testing::FakeClock clock;
  return async::run_blocking(discover(env, clock));
}

using testing::LogMark;

std::string raw(const GithubStandIns& github, const std::string& repo, const std::string& branch,
                const std::string& encoded_path) {
  return github.environment().raw_url.substr(0, github.environment().raw_url.find("{repo}")) + repo + "/" + branch +
         encoded_path;
}

TEST(Discover, SearchesInOrderListsEachRepoOnceAndSkipsWhatIsOdd) {
  GithubStandIns github;
  github.search("v2ray config", {{"alice/subs", "main"}, {"bob/mix", std::nullopt}});
  github.search_reply("vless subscription", Reply::json(R"({"message": "API rate limit exceeded"})", 403));
  github.search("topic:v2ray-config", {{"alice/subs", "other"}, {"carol/junk", "master"}});
  github.search_reply("free proxy configs vless", Reply::text("<html>not json</html>", "text/html"));
  github.search_reply("shadowsocks subscription", Reply::json(R"({"items": {"full_name": "x/y"}})"));

  github.listing("alice/subs", "main",
                 {{"/readme.md", 5000},
                  {"/sub.txt", 5000},
                  {"/archive/all.txt", 5000},
                  {"/vless.txt", 5000},
                  {"/mix.txt", 5000},
                  {"/all.txt", 1000},
                  {"/trojan.txt", 5000}});
  github.listing("bob/mix", "main", {{"/Config list.txt", 9000}});
  github.listing_reply("carol/junk", "master", Reply::text("<html>oops</html>", "text/html"));
  github.search("vpn configs russia", {{"dave/nodes", "dev"}, {"bob/mix", "master"}, {"erin/huge", "main"}});
  github.listing_reply("erin/huge", "main", Reply::endless());
  github.listing_reply("dave/nodes", "dev",
                       Reply::json(R"({"files": ["/all.txt", 3, {"name": "/node.txt", "size": 4000}]})"));

  const LogMark mark;
  const std::vector<std::string> urls = run_discover(github.environment());

  EXPECT_EQ(urls, (std::vector<std::string>{
                      raw(github, "alice/subs", "main", "/mix.txt"),
                      raw(github, "alice/subs", "main", "/sub.txt"),
                      raw(github, "alice/subs", "main", "/vless.txt"),
                      raw(github, "bob/mix", "main", "/Config%20list.txt"),
                      raw(github, "dave/nodes", "dev", "/node.txt"),
                  }));

  // Six searches, in order, with the date the query names.
  // The search asks for the week before the clock's date: a fake clock's here.
  const std::string since = pushed_since(static_cast<std::time_t>(testing::FakeClock().wall_seconds()));
  const std::vector<std::string> queries = github.queries();
  ASSERT_EQ(queries.size(), SEARCH_QUERIES.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i], std::string(SEARCH_QUERIES[i]) + " pushed:>" + since);
  }
  for (const auto& request : github.server().received()) {
    EXPECT_EQ(request.header("User-Agent"), std::string(UA)) << request.target;
    if (request.path == "/search/repositories") {
      EXPECT_NE(request.query.find("&sort=updated&per_page=50"), std::string::npos) << request.query;
    }
  }
  // alice/subs came first under main; its second branch is never asked for.
  EXPECT_EQ(github.server().requests("/v1/packages/gh/alice/subs@other"), 0);
  EXPECT_EQ(github.listing_requests(), 5);

  const std::string log = mark.since();
  EXPECT_NE(log.find("поиск «vless subscription»: HTTP 403"), std::string::npos);
  EXPECT_NE(log.find("поиск «free proxy configs vless» не удался: ValueError: "), std::string::npos);
  EXPECT_NE(log.find("поиск: свежих репозиториев 5"), std::string::npos);
  // A listing over the answer limit is skipped, and the log says so.
  EXPECT_NE(log.find("WARNING brisvane.discovery список файлов erin/huge пропущен: BodyTooLargeError: ответ больше " +
                     std::to_string(MAX_ANSWER_BYTES) + " байт"),
            std::string::npos)
      << log;
  // Other failing listings only shrink the result, as before.
  EXPECT_EQ(log.find("список файлов carol/junk"), std::string::npos);
  EXPECT_NE(log.find("поиск: кандидатов в подписки 5"), std::string::npos);
}

TEST(Discover, KeepsAtMost120ReposAndLists16AtATime) {
  GithubStandIns github;
  // The number runs on across queries, so no repo repeats. Six queries of 25 give 150 distinct
  // repos, 30 over the limit.
  int repo_number = 0;
  for (std::string_view query : SEARCH_QUERIES) {
    std::vector<testing::SearchItem> items;
    for (int i = 0; i < 25; ++i) {
      const std::string repo = "owner" + std::to_string(repo_number++) + "/subs";
      items.push_back({repo, "main"});
      github.listing(repo, "main", {{"/sub", 3000}});
    }
    github.search(std::string(query), items);
  }
  // Holding the replies makes listings overlap. Without the delay each could finish before the
  // next began, and the peak would say nothing about concurrency.
  github.hold_listings(std::chrono::milliseconds(30));

  const std::vector<std::string> urls = run_discover(github.environment());

  // Every repo has exactly one file, so the URL count equals the number of repos kept.
  EXPECT_EQ(urls.size(), MAX_REPOS);
  EXPECT_EQ(urls.front(), raw(github, "owner0/subs", "main", "/sub"));
  // Repos stay in the order the searches gave them, whichever listing finishes first. Sorting by
  // name would put owner99 last instead.
  EXPECT_EQ(urls.back(), raw(github, "owner119/subs", "main", "/sub"));
  EXPECT_EQ(github.listing_requests(), static_cast<int>(MAX_REPOS));
  // Sixteen listings at once at most (the search connection may still sit idle).
  EXPECT_LE(github.server().peak_connections(), static_cast<int>(LISTING_CONCURRENCY) + 1);
  // The lower bound catches listings that run one after another, which the upper bound alone would
  // let through.
  EXPECT_GE(github.server().peak_connections(), 4);
}

// Joins the two halves: a URL built by discover is passed unchanged to fetch_all, which must be
// able to download it.
TEST(Discover, FoundFilesDownloadAsSources) {
  GithubStandIns github;
  github.search("v2ray config", {{"alice/subs", "main"}});
  github.listing("alice/subs", "main", {{"/sub/mix.txt", 5000}});
  const std::string link = "trojan://secret@203.0.113.1:443?security=tls&sni=a.example#A";
  github.raw_file("alice/subs", "main", "/sub/mix.txt", link + "\n");
  const Environment env = github.environment();

  const std::vector<std::string> urls = run_discover(env);
  ASSERT_EQ(urls.size(), 1u);
  const fetchers::FetchResult result = async::run_blocking(fetchers::fetch_all(urls, {.tls = net::trust_for(env.ca_bundle), .timeout_s = 5.0}));
  EXPECT_EQ(result.report, (fetchers::FetchReport{{urls[0], 1, ""}}));
}

class DiscoveredSources : public ::testing::Test {
 protected:
  // Backdates the entry by age_s on the same clock that discovered_sources is given, so the age it
  // sees does not depend on real time.
  void write_cache(const std::vector<std::string>& urls, double age_s) {
    save_cached(CachedList{urls, clock_.wall_seconds() - age_s}, file_);
  }
  void find_one_repo() {
    github_.search("v2ray config", {{"new/find", "main"}});
    github_.listing("new/find", "main", {{"/all.txt", 5000}});
  }

  // dir_ must stay above file_, because members are initialised in declaration order and file_ is
  // built from dir_.path().
  testing::TempDir dir_;
  paths::fs::path file_ = dir_.path() / "discovered.json";
  testing::FakeClock clock_;
  GithubStandIns github_;
  const std::vector<std::string> old_ = {"https://old.example/a", "https://old.example/b"};
};

// 23 hours is 82800 seconds, under the day's 86400. A repo is ready to be found, so a needless
// search would change the result as well as the request count.
TEST_F(DiscoveredSources, FreshCacheIsUsedWithoutAnyRequest) {
  find_one_repo();
  write_cache(old_, 23 * 3600.0);
  EXPECT_EQ(discovered_sources(github_.environment(), clock_, file_, CachePolicy::UseFresh), old_);
  EXPECT_EQ(github_.server().requests(), 0);
}

// No search is given a result here, so all queries run and find nothing. The file must stay
// identical, old timestamp included, which leaves the cache stale for the next call.
TEST_F(DiscoveredSources, StaleCacheSearchesAndAnEmptySearchKeepsTheFile) {
  write_cache(old_, 25 * 3600.0);
  const std::string before = files::read_file(file_).value();

  EXPECT_EQ(discovered_sources(github_.environment(), clock_, file_, CachePolicy::UseFresh), old_);
  EXPECT_EQ(github_.queries().size(), SEARCH_QUERIES.size());
  EXPECT_EQ(files::read_file(file_), before);
}

TEST_F(DiscoveredSources, ASearchThatFindsReplacesTheCache) {
  find_one_repo();
  write_cache(old_, 25 * 3600.0);
  // Read before the call, so a found_at at or after it can only come from the new save; the old
  // stamp lies 25 hours earlier.
  const double started = clock_.wall_seconds();

  const std::vector<std::string> found = discovered_sources(github_.environment(), clock_, file_, CachePolicy::UseFresh);

  const std::vector<std::string> expected{raw(github_, "new/find", "main", "/all.txt")};
  EXPECT_EQ(found, expected);
  const CachedList cached = load_cached(file_);
  EXPECT_EQ(cached.urls, expected);
  EXPECT_GE(cached.found_at, started);
}

// An entry 60 seconds old would be used under UseFresh. The old list has two URLs and the search
// finds one, so a size of 1 tells them apart.
TEST_F(DiscoveredSources, RefreshSearchesDespiteAFreshCache) {
  find_one_repo();
  write_cache(old_, 60.0);
  EXPECT_EQ(discovered_sources(github_.environment(), clock_, file_, CachePolicy::Refresh).size(), 1u);
  EXPECT_EQ(load_cached(file_).urls.size(), 1u);
}

TEST_F(DiscoveredSources, AStopEndsAStalledSearchAndLeavesTheCache) {
  write_cache(old_, 25 * 3600.0);
  const std::string before = files::read_file(file_).value();
  github_.server().on_accept(testing::OnAccept::Silent);
  std::stop_source stop;
  // Waiting for a connection makes the stop arrive while a search is under way, not before it
  // starts. The jthread joins on leaving the test, before stop is destroyed, as it was declared
  // later.
  std::jthread stopper([&] {
    github_.server().wait_for_connections(1);
    stop.request_stop();
  });
  // Cancellation reaches the caller as an exception; it does not fall back to the cached list as
  // failed searches do.
  EXPECT_THROW((void)discovered_sources(github_.environment(), clock_, file_, CachePolicy::UseFresh, stop.get_token()),
               async::Cancelled);
  EXPECT_EQ(files::read_file(file_), before);
}

// With neither a cache nor a result, the answer is an empty list, and no file is created to record
// it.
TEST_F(DiscoveredSources, NothingCachedAndNothingFoundWritesNothing) {
  EXPECT_TRUE(discovered_sources(github_.environment(), clock_, file_, CachePolicy::UseFresh).empty());
  EXPECT_FALSE(paths::fs::exists(file_));
}

TEST_F(DiscoveredSources, UnreachableServicesGiveTheCachedList) {
  write_cache(old_, 25 * 3600.0);
  // Here connections break, whereas the stale cache test gets answers with nothing in them. Both
  // must end with the old list, and the failure is logged under its query.
  github_.server().on_accept(testing::OnAccept::Reset);
  const LogMark mark;
  EXPECT_EQ(discovered_sources(github_.environment(), clock_, file_, CachePolicy::UseFresh), old_);
  EXPECT_NE(mark.since().find("поиск «vpn configs russia» не удался: "), std::string::npos);
}

}  // namespace
}  // namespace brisvane::discovery
