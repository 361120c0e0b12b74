// The scan pipeline against a fake world: lists, discovery, the pre-filter
// and the tests are the mediator's, the stores are real files in a private
// folder. What is checked is what the pipeline decides: which nodes are
// tested, once each, what the cache, the profile and the ratings end up
// holding, the lookup failures, the log's account of a bad scan, and that
// a stop keeps the last complete results.

#include "scan/pipeline.h"
#include "async/cancelled.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/state.h"
#include "scan/profile.h"
#include "scan/source_stats.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane::pipeline {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A trojan node (or, with `tls` off, an unencrypted VLESS one) of `source`
// whose outbound, and so its key, is its own.
Node make_node(const std::string& source, int index, std::string protocol = "trojan", int port = 0, bool tls = true) {
  Node node;
  node.protocol = protocol;
  // The number taken from the source's hash goes into the host name, so node 1 of one list and
  // node 1 of another get different servers even though they share port 1001. Within a source the
  // index separates them, and the same source and index build the same node again.
  node.server =
      "n" + std::to_string(index) + "." + std::to_string(std::hash<std::string>{}(source) % 100000) + ".example";
  // Port 0 stands for "derive it": index 4 gives 1004. Many verdicts below work back from this,
  // reading the index as port - 1000 or choosing nodes by the port's remainder, so a change of the
  // base changes which nodes they fail.
  node.port = port != 0 ? port : 1000 + index;
  node.name = source + "#" + std::to_string(index);
  node.source = source;
  Json outbound = {{"type", protocol}, {"server", node.server}, {"server_port", node.port}};
  // Without this part the outbound carries no encryption, which is what the collecting and
  // counting tests need for a node that is to be dropped before any test.
  if (tls) {
    outbound["tls"] = {{"enabled", true}, {"server_name", "example.org"}};
  }
  node.outbound = FrozenJson(outbound);
  return node;
}

// Indexes run from `first` to first + count - 1, so make_nodes(url, 5) has the ports 1000 to 1004.
// The order is kept, and tests address nodes by their place in it.
std::vector<Node> make_nodes(const std::string& source, int count, int first = 0) {
  std::vector<Node> nodes;
  for (int i = first; i < first + count; ++i) {
    nodes.push_back(make_node(source, i));
  }
  return nodes;
}

// Latency follows the port: 1000 gives 100 ms, 1004 gives 104, and 1050 is back at 100, so the
// first fifty nodes of a list rank in list order. Both port and UDP marks are set, which leaves
// recheck_unmarked nothing to do until a test resets one.
Result live_result(const Node& node) {
  Result result = Result::for_node(node);
  result.alive = true;
  result.latency_ms = 100.0 + node.port % 50;
  result.ports_ok = true;
  result.udp_ok = true;
  return result;
}

// Keys come out in the order of the nodes, so a comparison of two such lists checks the order of
// testing as well as the choice of nodes.
std::vector<std::string> keys_of(const std::vector<Node>& nodes) {
  std::vector<std::string> keys;
  for (const Node& node : nodes) {
    keys.push_back(node.key());
  }
  return keys;
}

std::vector<std::string> keys_of(const std::vector<Result>& results) {
  std::vector<std::string> keys;
  for (const Result& result : results) {
    keys.push_back(result.key);
  }
  return keys;
}

// The outside world as the pipeline sees it through its mediator.
class FakeWorld final : public Pipeline::Mediator {
 public:
  std::map<std::string, std::vector<Node>> lists;  // a URL not listed fails to download
  std::vector<std::string> discovered;
  bool discovery_fails = false;
  std::set<std::string> unreachable;  // keys the pre-filter drops
  // A tested node's result; live by default.
  std::function<Result(const Node&)> verdict = live_result;
  // Requested when a test run starts, which then waits to be cancelled.
  std::stop_source* stop_during_tests = nullptr;

  int fetches = 0;
  std::vector<std::size_t> prefiltered;             // nodes given to each pre-filter
  std::vector<std::vector<std::string>> test_runs;  // keys given to each test run

  // The URLs are taken by value because this is a coroutine: its frame then owns them until it
  // finishes. Downloads are put together in the order asked, a missing list becoming an entry with
  // an error, and the real merge_downloads makes the nodes and the report of them, so its merging
  // is under test here too.
  asio::awaitable<fetchers::FetchResult> fetch_all(std::vector<std::string> urls) override {
    ++fetches;
    std::vector<fetchers::Download> downloads;
    for (const std::string& url : urls) {
      const auto list = lists.find(url);
      if (list == lists.end()) {
        downloads.push_back({url, {}, "ConnectError: соединение отклонено"});
      } else {
        downloads.push_back({url, list->second, ""});
      }
    }
    co_return fetchers::merge_downloads(std::move(downloads));
  }

  // The exception stands for a search that breaks down altogether; an empty list would be a search
  // that found nothing, which the pipeline need not log as an error.
  std::vector<std::string> discovered_sources(std::stop_token /*stop*/) override {
    if (discovery_fails) {
      throw FileError("discovered.json не записать");
    }
    return discovered;
  }

  asio::awaitable<std::vector<Node>> filter_reachable(std::vector<Node> nodes, int concurrency,
                                                      tester::Seconds timeout) override {
    EXPECT_EQ(concurrency, PREFILTER_CONCURRENCY);
    EXPECT_EQ(timeout, PREFILTER_TIMEOUT_S);
    // The count is taken before the unreachable nodes go, so `prefiltered` shows what the pipeline
    // handed over and not what came back. An empty `prefiltered` means the pre-filter was not
    // called at all.
    prefiltered.push_back(nodes.size());
    std::erase_if(nodes, [&](const Node& node) { return unreachable.contains(node.key()); });
    co_return nodes;
  }

  asio::awaitable<std::vector<Result>> test_all(std::filesystem::path exe, std::vector<Node> nodes,
                                                tester::TestOptions opts, tester::ProgressCb on_result) override {
    EXPECT_EQ(exe, "/engine/sing-box");
    last_options = opts;
    // Recorded before the stop below, so that a run that is cancelled midway still counts as one
    // that began.
    test_runs.push_back(keys_of(nodes));
    // The stop is requested from inside the run, so it lands while tests are under way. The
    // coroutine then sits on a timer that nothing but cancellation is expected to end; as_tuple
    // hands the timer's error over as a value, which is turned into Cancelled here. If the
    // pipeline failed to pass the stop on, the scan would hang for the hour.
    if (stop_during_tests != nullptr) {
      stop_during_tests->request_stop();
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      asio::steady_timer forever(executor, std::chrono::hours(1));
      const auto [ended] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ended) {
        throw async::Cancelled();
      }
    }
    std::vector<Result> results;
    for (const Node& node : nodes) {
      // Results are made one by one in the order of the nodes, and each is reported as soon as it
      // exists. The callback may be empty, and calling an empty std::function would throw, hence
      // the check.
      results.push_back(verdict(node));
      if (on_result) {
        on_result(results.back());
      }
    }
    co_return results;
  }

  // Stands for the ranker, which has tests of its own: live results by latency.
  std::vector<Result> rank(std::vector<Result> results, const BestRequest& request) override {
    last_rank = request;
    std::erase_if(results, [&](const Result& r) {
      return !r.alive || (!request.country.empty() && r.country != request.country);
    });
    std::stable_sort(results.begin(), results.end(),
                     [](const Result& a, const Result& b) { return a.latency_ms < b.latency_ms; });
    return results;
  }

  std::mt19937_64& random() override { return generator_; }

  tester::TestOptions last_options;
  BestRequest last_rank;

 private:
  // A fixed seed makes the draws the same in each run, so a failing sample can be had again.
  std::mt19937_64 generator_{7};
};

// The process's log, read from where a test began.
class LogWatch {
 public:
  // The log is set up once for the whole process, by the first watch made, because the initialiser
  // of a static local runs a single time. The size is read after that, so lines written by the
  // setup itself fall before the starting point.
  LogWatch() {
    static const bool on = [] {
      const paths::DataDir log_home = paths::DataDir::from_environment();
      paths::ensure_dirs(log_home);
      return logs::setup(log_home.app_log);
    }();
    (void)on;
    start_ = size();
  }
  [[nodiscard]] std::string text() const {
    // Binary mode keeps the offset a plain count of bytes, matching file_size, and leaves line
    // ends untouched for the tests that look for "\n".
    std::ifstream in(file(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static std::filesystem::path file() { return paths::DataDir::from_environment().app_log; }
  // A log that does not exist yet counts as zero bytes, so the watch then reads from the beginning
  // of whatever is written later.
  static std::uintmax_t size() {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file(), ec);
    return ec ? 0 : bytes;
  }
  std::uintmax_t start_ = 0;
};

const std::filesystem::path ENGINE = "/engine/sing-box";

// Members are built in the order they are declared, and each depends on earlier ones: `data` takes
// its paths from `home`, and `pipeline` is given `data`, `env`, `clock` and `world`. Tests fill in
// `world` after the pipeline exists, so the pipeline has to work on this very object and not on a
// copy.
class PipelineTest : public ::testing::Test {
 protected:
  void sources(const std::vector<std::string>& urls) {
    std::string text;
    for (const std::string& url : urls) {
      text += url + "\n";
    }
    files::write_file(data.sources_file, text);
  }
  void cache(const std::vector<Result>& results) { state::save_results(results, data.cache_file, clock); }
  // Read back from the disk each time, so comparing it with a scan's outcome also checks that the
  // results survive being saved and loaded.
  [[nodiscard]] std::vector<Result> cached() const { return state::load_results(data.cache_file).results; }
  // An empty optional means the file is not there, which is how the tests assert that a store was
  // not written.
  [[nodiscard]] std::optional<std::string> file(const std::filesystem::path& path) const {
    return files::read_file(path);
  }

  LogWatch log;
  brisvane::testing::TempDir home;
  paths::DataDir data = paths::DataDir::at(home.path());
  Environment env;
  brisvane::testing::FakeClock clock;
  FakeWorld world;
  Pipeline pipeline{data, env, clock, world};
};

TEST_F(PipelineTest, AQuickScanRetestsExactlyTheCachedLiveNodesAndTeachesNothing) {
  const std::vector<Node> nodes = make_nodes("https://a", 5);
  std::vector<Result> previous;
  for (const Node& node : nodes) {
    previous.push_back(live_result(node));
  }
  // Of the ports 1000 to 1004 this makes 1001 and 1003 dead in the cache, leaving 1000, 1002 and
  // 1004 to be tested. The verdict below then fails 1004, so one node goes from alive to dead in
  // the scan.
  previous[1].alive = false;
  previous[3].alive = false;
  cache(previous);
  world.verdict = [](const Node& node) {
    Result result = live_result(node);
    result.alive = node.port != 1004;
    return result;
  };
  std::vector<std::size_t> ready;
  std::size_t progress = 0;

  const ScanOutcome outcome = pipeline.scan(
      ENGINE, {.kind = ScanKind::Quick},
      {.on_result = [&](const Result&) { ++progress; }, .on_ready = [&](std::size_t n) { ready.push_back(n); }});

  const std::vector<std::string> live = {nodes[0].key(), nodes[2].key(), nodes[4].key()};
  EXPECT_THAT(world.test_runs, ElementsAre(live));
  EXPECT_EQ(world.fetches, 0);
  EXPECT_TRUE(outcome.report.empty());
  EXPECT_THAT(ready, ElementsAre(3));
  EXPECT_EQ(progress, 3);
  // The cache now holds just the three that were tested: the two old dead entries are gone, while
  // 1004 stays in it with its new dead result.
  EXPECT_EQ(keys_of(cached()), live);
  EXPECT_EQ(outcome.results, cached());
  // A quick scan picks from nodes that already proved alive, so its results would tilt the profile
  // and the ratings; neither file may appear.
  EXPECT_FALSE(file(data.profile_file));
  EXPECT_FALSE(file(data.source_stats_file));
}

TEST_F(PipelineTest, NothingToTestEndsTheScanWithItsOwnTextAndWritesNothing) {
  struct Case {
    const char* what;
    ScanRequest request;
    bool dead_cache;
    std::string_view text;
  };
  // The first two cases have nothing to start from, and the last two have nodes that the filters
  // then remove: make_nodes gives trojan nodes on ports 1000 to 1002, so neither "vmess" nor 8443
  // matches any.
  const std::vector<Case> cases = {
      {"quick, nothing cached alive", {.kind = ScanKind::Quick}, true, NO_LIVE_CACHED},
      {"full, no source answers", {}, false, NOTHING_RECEIVED},
      {"full, the filters leave nothing", {.filters = {.protocols = {"vmess"}}}, false, FILTERS_LEFT_NOTHING},
      {"full, a port filter leaves nothing", {.filters = {.ports = {8443}}}, false, FILTERS_LEFT_NOTHING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brisvane::testing::TempDir folder;
    const paths::DataDir here = paths::DataDir::at(folder.path());
    FakeWorld fake;
    Pipeline scanning(here, env, clock, fake);
    files::write_file(here.sources_file, "https://down\nhttps://a\n");
    fake.lists["https://a"] = c.request.filters.any() ? make_nodes("https://a", 3) : std::vector<Node>{};
    Result dead = live_result(make_node("https://old", 1));
    dead.alive = false;
    if (c.dead_cache) {
      state::save_results({dead}, here.cache_file, clock);
    }
    // Either the bytes of the dead cache or an empty optional where no cache was made. Comparing
    // with it afterwards covers both: an existing file is unchanged, and a missing one is not
    // created.
    const std::optional<std::string> before = files::read_file(here.cache_file);
    try {
      (void)scanning.scan(ENGINE, c.request);
      ADD_FAILURE() << "no failure";
    } catch (const NothingToTest& e) {
      // The expected text is a string_view, so this compares the characters and not two pointers.
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_TRUE(fake.test_runs.empty());
    EXPECT_TRUE(fake.prefiltered.empty());
    EXPECT_EQ(files::read_file(here.cache_file), before);
    EXPECT_FALSE(files::read_file(here.profile_file));
    EXPECT_FALSE(files::read_file(here.source_stats_file));
  }
}

TEST_F(PipelineTest, ACachedLiveNodeIsTestedOnceAndTakesNoPlaceInTheSample) {
  const std::vector<Node> listed = make_nodes("https://a", 6);
  cache({live_result(listed[2])});
  sources({"https://a"});
  world.lists["https://a"] = listed;

  const ScanOutcome outcome = pipeline.scan(ENGINE, {.limit = 5});

  ASSERT_EQ(world.test_runs.size(), 1U);
  const std::vector<std::string>& tested = world.test_runs[0];
  // Cached nodes are tested ahead of the sample, so this one comes first although it is third in
  // its list.
  EXPECT_EQ(tested.front(), listed[2].key());
  EXPECT_EQ(std::count(tested.begin(), tested.end(), listed[2].key()), 1);
  // The sample of five is drawn from the five others, so all of them are in it.
  std::vector<std::string> others = keys_of(listed);
  others.erase(others.begin() + 2);
  // The cached node at the front is skipped. Both sides are sorted because the order of a random
  // sample is not part of what is promised, only its members.
  std::vector<std::string> sampled(tested.begin() + 1, tested.end());
  std::sort(sampled.begin(), sampled.end());
  std::sort(others.begin(), others.end());
  EXPECT_EQ(sampled, others);
  // The cached node does not pass through the pre-filter: five fresh nodes go in, and the sixth
  // result comes from the cache's own node.
  EXPECT_EQ(world.prefiltered, std::vector<std::size_t>{5});
  EXPECT_EQ(outcome.results.size(), 6U);
}

TEST_F(PipelineTest, AFullScanTestsCachedAndReachableSampledNodesAndLearnsFromTheSampleOnly) {
  // These come from a source that is not in the sources file, so any trace of it in the ratings
  // could only have come from the cached nodes.
  std::vector<Node> cached_nodes = make_nodes("https://cache-only", 5);
  std::vector<Result> previous;
  for (const Node& node : cached_nodes) {
    previous.push_back(live_result(node));
  }
  cache(previous);
  sources({"https://a", "https://b"});
  world.lists["https://a"] = make_nodes("https://a", 300);
  world.lists["https://b"] = make_nodes("https://b", 300);
  // Every fourth listed node is unreachable: 150 of the 600.
  for (const auto& [url, listed] : world.lists) {
    for (std::size_t i = 0; i < listed.size(); i += 4) {
      world.unreachable.insert(listed[i].key());
    }
  }
  world.verdict = [](const Node& node) {
    Result result = live_result(node);
    // Ports divisible by three fail, which is index 2, 5, 8 and so on, since 1000 leaves a
    // remainder of 1. In each twelve indexes nine are reachable and six of those live, so 300 of
    // the 450 sampled nodes are alive. Of the five cached ones only 1002 fails.
    result.alive = node.port % 3 != 0;
    result.error = result.alive ? "" : "TimeoutError: нет ответа";
    return result;
  };
  std::vector<std::string> stages;
  std::vector<std::size_t> ready;

  const ScanOutcome outcome = pipeline.scan(ENGINE, {.limit = 600},
                                            {.on_ready = [&](std::size_t n) { ready.push_back(n); },
                                             .on_stage = [&](const std::string& s) { stages.push_back(s); }});

  EXPECT_THAT(stages, ElementsAre("качаю 2 списков узлов...", "отсеиваю недоступные из 600..."));
  EXPECT_EQ(world.prefiltered, std::vector<std::size_t>{600});
  ASSERT_EQ(world.test_runs.size(), 1U);
  // 600 sampled less 150 unreachable leaves 450, and the 5 cached nodes make 455. The limit equals
  // the number listed, so the sample takes in every node.
  EXPECT_EQ(world.test_runs[0].size(), 455U);
  EXPECT_EQ(std::vector<std::string>(world.test_runs[0].begin(), world.test_runs[0].begin() + 5),
            keys_of(cached_nodes));
  EXPECT_THAT(ready, ElementsAre(455));
  EXPECT_EQ(outcome.results.size(), 455U);
  EXPECT_EQ(cached(), outcome.results);
  ASSERT_EQ(outcome.report.size(), 2U);
  EXPECT_EQ(outcome.report[0], (fetchers::SourceReport{"https://a", 300, ""}));

  // Only the 450 fresh results teach the profile and the ratings.
  std::size_t fresh_alive = 0;
  // Results keep the order of testing with the cached nodes first, so the fresh ones begin at
  // index 5.
  for (std::size_t i = 5; i < outcome.results.size(); ++i) {
    fresh_alive += outcome.results[i].alive ? 1 : 0;
  }
  const profile::NetworkProfile learned = profile::load(data.profile_file);
  ASSERT_EQ(learned.of(profile::Kind::Protocol).size(), 1U);
  // The tally is the number alive, then the number tested: 300 and 450 here. Had the cached nodes
  // been counted as well, the second figure would be 455. There is a single entry because all
  // nodes are trojan.
  EXPECT_EQ(learned.of(profile::Kind::Protocol)[0].second,
            (profile::Tally{static_cast<std::int64_t>(fresh_alive), 450}));
  const source_stats::SourceStats ratings = source_stats::load(data.source_stats_file);
  EXPECT_EQ(ratings.find("https://cache-only"), nullptr);
  // 225 from each list, 300 less the 75 that the pre-filter dropped: a node that never reached a
  // test does not count as tested against its source.
  EXPECT_DOUBLE_EQ(ratings.get("https://a").tested + ratings.get("https://b").tested, 450.0);
  EXPECT_THAT(log.text(), HasSubstr("TCP-отсев: доступно 450 из 600 за 0 с"));
  EXPECT_THAT(log.text(), HasSubstr("проверяю 455 узлов (быстрый режим: False)"));
}

TEST_F(PipelineTest, NodesWhoseEngineDiedUnderThemTeachNeitherTheProfileNorTheRatings) {
  sources({"https://a"});
  world.lists["https://a"] = make_nodes("https://a", 10);
  world.verdict = [](const Node& node) {
    Result result = live_result(node);
    // Half of the ten nodes, those on even ports from 1000 to 1008, fail through the engine and
    // not through any fault of their own.
    if (node.port % 2 == 0) {
      result.alive = false;
      result.error = std::string(tester::ENGINE_GONE);
    }
    return result;
  };

  const ScanOutcome outcome = pipeline.scan(ENGINE, {.limit = 10});

  EXPECT_EQ(outcome.results.size(), 10U);
  EXPECT_EQ(cached().size(), 10U);
  const profile::NetworkProfile learned = profile::load(data.profile_file);
  ASSERT_EQ(learned.of(profile::Kind::Protocol).size(), 1U);
  // All ten results are saved, but five are left out of the tally: counting them as failures would
  // give 5 of 10 and blame the protocol for a crash of the engine.
  EXPECT_EQ(learned.of(profile::Kind::Protocol)[0].second, (profile::Tally{5, 5}));
  EXPECT_DOUBLE_EQ(source_stats::load(data.source_stats_file).get("https://a").tested, 5.0);
}

TEST_F(PipelineTest, FewSurvivorsAreExplainedInTheLogBelowATenthOnly) {
  // Eight failure texts of falling frequency, so the cut at six shows.
  const std::vector<std::string> reasons = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // Three of a hundred is below a tenth and must be explained; ten of a hundred is exactly a tenth
  // and must not be.
  for (const int alive : {3, 10}) {
    SCOPED_TRACE(alive);
    // A watch for each round, so the text holds that round's lines alone. With the fixture's `log`
    // the second round would still see the warning of the first.
    const LogWatch watch;
    brisvane::testing::TempDir folder;
    const paths::DataDir here = paths::DataDir::at(folder.path());
    FakeWorld fake;
    Pipeline scanning(here, env, clock, fake);
    std::vector<Result> previous;
    for (const Node& node : make_nodes("https://a", 100)) {
      previous.push_back(live_result(node));
    }
    state::save_results(previous, here.cache_file, clock);
    fake.verdict = [&](const Node& node) {
      const int i = node.port - 1000;
      Result result = live_result(node);
      result.alive = i < alive;
      if (!result.alive) {
        // e, f and g are equally frequent: the first two seen make the six.
        const int slot = i % 20;
        // In each twenty nodes a takes 7 slots, b 4, c 3, d 2, and e to h one each. Over a hundred
        // nodes that is 35, 20, 15, 10 and 5 each; with three alive, the first three slots of a
        // are lost, which leaves a x32.
        result.error = slot < 7    ? "a"
                       : slot < 11 ? "b"
                       : slot < 14 ? "c"
                       : slot < 16 ? "d"
                       : slot < 17 ? "e"
                       : slot < 18 ? "f"
                       : slot < 19 ? "g"
                                   : "h";
        // The last node, which would have been an h, gets the one failure that counts as cut after
        // the hold. It is dead in both rounds, so that line is expected whatever the number alive.
        if (i == 99) {
          result.error = "DPI: оборвано после выдержки";
        }
      }
      return result;
    };

    (void)scanning.scan(ENGINE, {.kind = ScanKind::Quick});

    const std::string text = watch.text();
    EXPECT_THAT(text, HasSubstr("живых " + std::to_string(alive) + " из 100"));
    EXPECT_THAT(text, HasSubstr("оборвались после выдержки: 1 (соединение душит DPI)"));
    if (alive == 3) {
      // The line end right after "f x5" matters: it shows that the list stops at six reasons and
      // that g, just as frequent as f but seen later, is left out.
      EXPECT_THAT(text, HasSubstr("WARNING brisvane.pipeline живых мало (3%). Причины отказов: a x32, b x20, c x15, "
                                  "d x10, e x5, f x5\n"));
      EXPECT_THAT(text, HasSubstr("выжившие по протоколам: trojan 3\n"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("живых мало")));
      EXPECT_THAT(text, Not(HasSubstr("выжившие по протоколам")));
    }
  }
}

TEST_F(PipelineTest, DiscoveredSourcesFollowTheOwnOnesWithoutDuplicatesOrDeadOnes) {
  sources({"https://own", "https://own-dead"});
  source_stats::SourceStats ratings;
  for (const char* url : {"https://own-dead", "https://found-dead"}) {
    source_stats::SourceRating& entry = ratings.entry(url);
    // Both URLs are set exactly at the thresholds, the least that counts as dead, so this also
    // fixes that the limits are inclusive.
    entry.zero_streak = source_stats::DEAD_AFTER_ZERO_SCANS;
    entry.zero_tested = source_stats::DEAD_MIN_TESTED;
  }
  source_stats::save(ratings, data.source_stats_file);
  world.discovered = {"https://own", "https://found-dead", "https://found"};
  std::vector<std::string> stages;

  EXPECT_THAT(pipeline.source_urls(Discovery::On, [&](const std::string& s) { stages.push_back(s); }),
              ElementsAre("https://own", "https://own-dead", "https://found"));
  EXPECT_THAT(stages, ElementsAre("ищу новые источники..."));
  EXPECT_THAT(log.text(), HasSubstr("источники: своих 2, найдено 3, из них списано 2\n"));
  EXPECT_THAT(pipeline.source_urls(Discovery::Off), ElementsAre("https://own", "https://own-dead"));

  // A failed search is logged with its trace and the scan goes on with the own sources.
  world.discovery_fails = true;
  // The exception from the search is caught inside source_urls, so the caller gets the same list
  // as with discovery off and the trace goes to the log.
  EXPECT_THAT(pipeline.source_urls(Discovery::On), ElementsAre("https://own", "https://own-dead"));
  EXPECT_THAT(log.text(),
              HasSubstr("ERROR   brisvane.pipeline поиск источников не удался\nFileError: discovered.json"));
}

TEST_F(PipelineTest, CollectingDropsSkippedUnencryptedAndFilteredNodes) {
  sources({"https://a", "https://down"});
  std::vector<Node> listed = {
      make_node("https://a", 0, "trojan", 443),      make_node("https://a", 1, "vmess", 443),
      make_node("https://a", 2, "vmess", 8443),      make_node("https://a", 3, "vless", 443, false),
      make_node("https://a", 4, "shadowsocks", 443), make_node("https://a", 5, "trojan", 443),
  };
  world.lists["https://a"] = listed;

  // Of six nodes, 5 goes as a skipped key, 3 is unencrypted, 4 has the wrong protocol and 2 the
  // wrong port, which leaves 0 and 1. A limit of 0 does not cut the result down to nothing.
  const Collected collected = pipeline.collect_nodes(
      {.limit = 0, .filters = {.protocols = {"trojan", "vmess"}, .ports = {443}}, .skip_keys = {listed[5].key()}});

  EXPECT_EQ(keys_of(collected.nodes), (std::vector<std::string>{listed[0].key(), listed[1].key()}));
  ASSERT_EQ(collected.report.size(), 2U);
  EXPECT_EQ(collected.report[1], (fetchers::SourceReport{"https://down", 0, "ConnectError: соединение отклонено"}));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("WARNING brisvane.pipeline источник недоступен: https://down — ConnectError: "));
  // The figures show the order of the steps: the source is counted as downloaded, at 6; the
  // skipped key is already out of the 5 unique nodes; the protocols leave 0, 1 and 2, and the port
  // leaves 0 and 1.
  EXPECT_THAT(text, HasSubstr("источник: 6 узлов из https://a\n"));
  EXPECT_THAT(text, HasSubstr("уникальных узлов: 5\n"));
  EXPECT_THAT(text, HasSubstr("фильтр по протоколам trojan, vmess: осталось 3\n"));
  EXPECT_THAT(text, HasSubstr("фильтр по портам 443: осталось 2\n"));
}

TEST_F(PipelineTest, ASampleThatAllFailsThePrefilterSavesAnEmptyCacheWithTheWholeReport) {
  sources({"https://a", "https://down"});
  world.lists["https://a"] = make_nodes("https://a", 4);
  for (const Node& node : world.lists["https://a"]) {
    world.unreachable.insert(node.key());
  }

  const ScanOutcome outcome = pipeline.scan(ENGINE, {});

  // Unlike a scan whose filters leave nothing, this one had nodes and found them all unreachable.
  // That is a result, so it returns normally and saves it, without a test run.
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_TRUE(world.test_runs.empty());
  // The file itself is asked for first, since an empty list of results alone would not tell a
  // cache saved empty from one that was not written.
  ASSERT_TRUE(file(data.cache_file));
  EXPECT_TRUE(cached().empty());
  ASSERT_EQ(outcome.report.size(), 2U);
  EXPECT_EQ(outcome.report[0].count, 4U);
  EXPECT_FALSE(outcome.report[1].error.empty());
}

TEST_F(PipelineTest, AStopDuringTheTestsKeepsTheLastCompleteResults) {
  cache({live_result(make_node("https://a", 1))});
  const std::optional<std::string> before = file(data.cache_file);
  sources({"https://a"});
  world.lists["https://a"] = make_nodes("https://a", 10);
  std::stop_source stop;
  world.stop_during_tests = &stop;

  // Both rounds share one stop source, and a stop once requested cannot be taken back. The quick
  // scan is stopped in the middle of its tests; the full one starts with its token already set.
  for (const ScanKind kind : {ScanKind::Quick, ScanKind::Full}) {
    EXPECT_THROW((void)pipeline.scan(ENGINE, {.kind = kind}, {}, stop.get_token()), async::Cancelled);
  }

  EXPECT_EQ(world.test_runs.size(), 1U);  // the second scan stopped before any test
  // Compared byte for byte, so even saving the same results again with another time would show.
  EXPECT_EQ(file(data.cache_file), before);
  EXPECT_FALSE(file(data.profile_file));
  EXPECT_FALSE(file(data.source_stats_file));
}

TEST_F(PipelineTest, FilesOfTheWrongShapeReadAsEmptyAndAScanReplacesThemWhole) {
  // All three are valid JSON with the wrong type inside, so parsing succeeds and it is the check
  // of the shape that has to turn them away.
  files::write_file(data.cache_file, "[1, 2, 3]");
  files::write_file(data.profile_file, "{\"protocol\": 5}");
  files::write_file(data.source_stats_file, "[\"https://a\"]");
  sources({"https://a"});
  world.lists["https://a"] = make_nodes("https://a", 3);

  const ScanOutcome outcome = pipeline.scan(ENGINE, {});

  // at() throws if there was no test run, which fails the test cleanly where an index into an
  // empty vector would be undefined.
  EXPECT_EQ(world.test_runs.at(0).size(), 3U);
  EXPECT_EQ(cached(), outcome.results);
  EXPECT_EQ(profile::load(data.profile_file).of(profile::Kind::Protocol)[0].second, (profile::Tally{3, 3}));
  EXPECT_DOUBLE_EQ(source_stats::load(data.source_stats_file).get("https://a").tested, 3.0);
}

TEST_F(PipelineTest, AStoreItCannotReadEndsTheScanBeforeAnythingIsDownloaded) {
  struct Case {
    const char* what;
    // A pointer to a member of DataDir, so that a case can name a store before its folder exists.
    // `here.*c.store` below reads as here.*(c.store) and gives that store's path in the case's own
    // folder.
    std::filesystem::path paths::DataDir::*store;
    ScanKind kind;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"the ratings, full", &paths::DataDir::source_stats_file, ScanKind::Full, "оценки источников"},
      {"the profile, full", &paths::DataDir::profile_file, ScanKind::Full, "профиль сети"},
      {"the cache, full", &paths::DataDir::cache_file, ScanKind::Full, "прежние результаты"},
      {"the cache, quick", &paths::DataDir::cache_file, ScanKind::Quick, "прежние результаты"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brisvane::testing::TempDir folder;
    const paths::DataDir here = paths::DataDir::at(folder.path());
    FakeWorld fake;
    Pipeline scanning(here, env, clock, fake);
    files::write_file(here.sources_file, "https://a\n");
    fake.lists["https://a"] = make_nodes("https://a", 3);
    if (c.kind == ScanKind::Quick) {
      // What a quick scan never writes is no concern of it.
      std::filesystem::create_directories(here.profile_file);
    }
    const std::filesystem::path& store = here.*c.store;
    // A folder stands where the store's file should be. The one inside it lets the last check show
    // that the scan left the folder and its contents alone.
    std::filesystem::create_directories(store / "inside");
    try {
      (void)scanning.scan(ENGINE, {.kind = c.kind});
      ADD_FAILURE() << "no failure";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "сканирование не начато: на месте файла " + paths::to_utf8(store) +
                                           " папка, и сканированию некуда сохранить " + c.says + " — уберите её");
    }
    // No fetch and no test: the obstacle is found before the work starts, and not after a long
    // scan whose results could not be kept.
    EXPECT_EQ(fake.fetches, 0);
    EXPECT_TRUE(fake.test_runs.empty());
    EXPECT_TRUE(std::filesystem::is_directory(store / "inside"));
  }
}

TEST_F(PipelineTest, RatingsOrAProfileThatCannotBeSavedLeaveTheSavedResultsAndSayWhichFile) {
  struct Case {
    const char* what;
    std::filesystem::path paths::DataDir::*broken;
    std::filesystem::path paths::DataDir::*saved;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"the ratings", &paths::DataDir::source_stats_file, &paths::DataDir::profile_file,
       "оценки источников не записаны: "},
      {"the profile", &paths::DataDir::profile_file, &paths::DataDir::source_stats_file, "профиль сети не записан: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brisvane::testing::TempDir folder;
    const paths::DataDir here = paths::DataDir::at(folder.path());
    FakeWorld fake;
    Pipeline scanning(here, env, clock, fake);
    files::write_file(here.sources_file, "https://a\n");
    fake.lists["https://a"] = make_nodes("https://a", 3);
    // Made a folder while the tests ran, after the check at the start.
    fake.verdict = [&](const Node& node) {
      // This runs for each of the three nodes, and the later calls find the folder made and do
      // nothing. Setting it up before the scan would end the scan at its opening check instead.
      std::filesystem::create_directories(here.*c.broken);
      return live_result(node);
    };
    const ScanOutcome outcome = scanning.scan(ENGINE, {});
    // The scan returns where an obstacle at the start makes it throw: by now there are results
    // worth keeping, so the failure travels in the outcome. The assertion guards the uses of the
    // optional below.
    ASSERT_TRUE(outcome.learning_not_saved);
    EXPECT_EQ(outcome.learning_not_saved->kind, "FileError");
    EXPECT_THAT(outcome.learning_not_saved->message, HasSubstr("результаты проверки сохранены в results.json, но "));
    EXPECT_THAT(outcome.learning_not_saved->message, HasSubstr(std::string(c.says)));
    EXPECT_THAT(outcome.learning_not_saved->message, HasSubstr(paths::to_utf8(here.*c.broken)));
    EXPECT_EQ(outcome.results.size(), 3U);
    EXPECT_EQ(outcome.results, state::load_results(here.cache_file).results);
    // The other store learned all the same.
    EXPECT_TRUE(files::read_file(here.*c.saved));
  }
}

TEST_F(PipelineTest, TheOutcomeCountsWhatNeverReachedATestAndWhatTheHoldCut) {
  sources({"https://a"});
  std::vector<Node> listed = make_nodes("https://a", 6);
  listed.push_back(make_node("https://a", 6, "vless", 443, false));
  listed.push_back(make_node("https://a", 7, "vless", 443, false));
  world.lists["https://a"] = listed;
  // Of the ports 1000 to 1005 the first three drop out at the pre-filter, so 1003, 1004 and 1005
  // are tested and the last of them is cut. The two on port 443 are dropped earlier as unencrypted
  // and are not counted as unreachable.
  world.unreachable = {listed[0].key(), listed[1].key(), listed[2].key()};
  world.verdict = [](const Node& node) {
    Result result = live_result(node);
    if (node.port == 1005) {
      result.alive = false;
      result.error = "оборвался через 15с (похоже на DPI)";
    }
    return result;
  };

  const ScanOutcome full = pipeline.scan(ENGINE, {});
  EXPECT_EQ(full.unencrypted, 2U);
  EXPECT_EQ(full.unreachable, 3U);
  EXPECT_EQ(full.cut_after_hold, 1U);

  // The full scan saved three results, two of them alive. The quick one takes just those two, so
  // 1005 is not tested again, and with no collecting or pre-filter the other counts are zero.
  const ScanOutcome quick = pipeline.scan(ENGINE, {.kind = ScanKind::Quick});
  EXPECT_EQ(quick.unencrypted, 0U);
  EXPECT_EQ(quick.unreachable, 0U);
  EXPECT_EQ(quick.results.size(), 2U);
  EXPECT_EQ(quick.cut_after_hold, 0U);
}

TEST_F(PipelineTest, ACachedEntryWithoutANodeNeitherStopsAScanNorIsTested) {
  const Node kept = make_node("https://a", 1);
  cache({live_result(kept)});
  const std::string one_line = file(data.cache_file).value();
  // The same entry once more, alive, without its node.
  Json stored = Json::parse(one_line);
  Json bare = stored["results"][0];
  bare.erase("node");
  // A key of its own keeps the entry from passing for a mere duplicate of the first. It is alive
  // like the first, so the missing node is the one reason not to test it.
  bare["key"] = "0123456789abcdef";
  stored["results"].push_back(bare);
  files::write_file(data.cache_file, dump_json(stored));

  const ScanOutcome quick = pipeline.scan(ENGINE, {.kind = ScanKind::Quick});
  EXPECT_THAT(world.test_runs, ElementsAre(std::vector<std::string>{kept.key()}));
  EXPECT_EQ(quick.results.size(), 1U);
  EXPECT_EQ(pipeline.best(10).size(), 1U);
}

TEST_F(PipelineTest, RecheckingTestsOnlyUnmarkedCandidatesOnceAndKeepsTheirMeasurements) {
  const std::vector<Node> nodes = make_nodes("https://a", 3);
  std::vector<Result> previous;
  for (const Node& node : nodes) {
    Result result = live_result(node);
    result.latency_ms = 321.0;
    result.country = "DE";
    result.speed_mbps = 12.5;
    result.stable = true;
    previous.push_back(result);
  }
  // Both marks everywhere: nothing runs, nothing is written.
  EXPECT_EQ(pipeline.recheck_unmarked(ENGINE, previous), 0U);
  EXPECT_TRUE(world.test_runs.empty());
  EXPECT_FALSE(file(data.cache_file));

  // Resetting leaves the mark unset, which is different from false: false is a measured answer and
  // unset means it was not measured. Either mark missing is enough, UDP for the first node and
  // ports for the third.
  previous[0].udp_ok.reset();
  previous[2].ports_ok.reset();
  cache(previous);
  world.verdict = [](const Node& node) {
    Result result = Result::for_node(node);
    result.alive = false;
    result.error = "ProxyError: 502";
    result.ports_ok = false;
    result.udp_ok = false;
    result.local_ok = true;
    return result;
  };
  // The union of two candidate lists names a node twice.
  const std::vector<Result> candidates = {previous[0], previous[1], previous[2], previous[0]};

  // Two, not three: the repeated candidate counts once, and the middle one has both marks.
  EXPECT_EQ(pipeline.recheck_unmarked(ENGINE, candidates), 2U);

  EXPECT_THAT(world.test_runs, ElementsAre(ElementsAre(nodes[0].key(), nodes[2].key())));
  // A recheck is after the marks, so it asks for no hold time.
  EXPECT_EQ(world.last_options.hold_s, tester::Seconds(0.0));
  const std::vector<Result> after = cached();
  ASSERT_EQ(after.size(), 3U);
  // The verdict's state, error and marks replace the old ones, while latency, country, speed,
  // stability and the time of the check stay from the earlier scan, though the new result carried
  // none of them. Losing those would cost a node its measurements for a check that did not take
  // them.
  for (const std::size_t i : {0U, 2U}) {
    EXPECT_FALSE(after[i].alive);
    EXPECT_EQ(after[i].error, "ProxyError: 502");
    EXPECT_EQ(after[i].ports_ok, false);
    EXPECT_EQ(after[i].udp_ok, false);
    EXPECT_EQ(after[i].local_ok, true);
    EXPECT_EQ(after[i].latency_ms, 321.0);
    EXPECT_EQ(after[i].country, "DE");
    EXPECT_EQ(after[i].speed_mbps, 12.5);
    EXPECT_TRUE(after[i].stable);
    EXPECT_EQ(after[i].checked_at, previous[i].checked_at);
  }
  EXPECT_EQ(after[1], previous[1]);
}

TEST_F(PipelineTest, ARecheckWhoseEngineDiedLeavesTheCachedEntriesAsTheyWere) {
  const std::vector<Node> nodes = make_nodes("https://a", 2);
  std::vector<Result> previous;
  for (const Node& node : nodes) {
    Result result = live_result(node);
    result.udp_ok.reset();
    previous.push_back(result);
  }
  cache(previous);
  world.verdict = [](const Node& node) {
    Result result = Result::for_node(node);
    result.alive = false;
    result.error = node.port == 1000 ? std::string(tester::ENGINE_GONE) : "ProxyError: 502";
    return result;
  };
  // Both nodes are tested but one is counted, since the engine's death says nothing about the
  // first node. Its entry keeps the unset UDP mark, so it still qualifies for a later recheck.
  EXPECT_EQ(pipeline.recheck_unmarked(ENGINE, previous), 1U);
  const std::vector<Result> after = cached();
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[0], previous[0]);
  EXPECT_EQ(after[1].error, "ProxyError: 502");
}

TEST_F(PipelineTest, BestCutsTheRankedCacheOrTheGivenResults) {
  // With no cache file there is nothing to rank, and the answer is an empty list and not an error.
  EXPECT_TRUE(pipeline.best(3).empty());

  std::vector<Result> previous;
  for (const Node& node : make_nodes("https://a", 5)) {
    previous.push_back(live_result(node));
  }
  cache(previous);
  const std::vector<Result> top = pipeline.best(3, {.prefer = {"nl"}, .exclude = {"us"}});
  ASSERT_EQ(top.size(), 3U);
  // The five latencies are 100 to 104, so the cut keeps 100, 101 and 102: ranking comes first and
  // the limit after it.
  EXPECT_EQ(top[0].latency_ms, 100.0);
  EXPECT_THAT(world.last_rank.prefer, ElementsAre("nl"));
  EXPECT_THAT(world.last_rank.exclude, ElementsAre("us"));

  // Changed in the local copy alone; in the cache this node has no country. Finding it under "FI"
  // therefore shows that the given results were ranked in place of the cache. One match is
  // returned although three were allowed.
  previous[4].country = "FI";
  EXPECT_THAT(keys_of(pipeline.best(3, {.country = "FI", .results = previous})), ElementsAre(previous[4].key));
}

}  // namespace
}  // namespace brisvane::pipeline
