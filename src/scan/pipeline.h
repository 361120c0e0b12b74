#pragma once
// The scan pipeline: the one place where the steps of harvesting are put
// together into what the rest of the system calls. A full scan collects the
// source URLs (the user's own, then fresh discovered ones), downloads and
// parses them, samples them, drops the servers that accept no TCP
// connection, tests the previous run's live nodes together with the sample,
// replaces the results cache and teaches the ratings and the network
// profile from the fresh sample. A quick scan re-tests the cached live
// nodes only. Besides: a re-check of connection candidates that lack the
// newer test marks, the best cached results, and the exit of a running
// local proxy.
//
// The previous run's live nodes are always re-tested beside the sample:
// each run replaces the cache whole, so a working node left out of the
// sample would otherwise vanish from it.
//
// What the pipeline needs from outside (the network, the engine, the
// ranking, randomness) goes through its Mediator, so tests drive it with
// fakes; the stores it reads and writes are files of the data folder.
//
// Threads: a Pipeline is used by one thread at a time. Every operation runs
// on the calling thread; each asynchronous step (discovery, downloads, the
// pre-filter, the tests) gets an event loop of its own for its duration
// (async::run_blocking). Callbacks run on the calling thread too. A stop
// requested through the operation's stop token ends it with
// async::Cancelled, with every engine of the step ended and nothing
// written: results.json is replaced only by a complete run. The pipeline
// holds no lock, and the stores it writes have none either.

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/errors.h"
#include "core/failure.h"
#include "core/models.h"
#include "core/paths.h"
#include "harvest/fetchers.h"
#include "scan/tester.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brisvane::pipeline {

// Nodes sampled by a scan unless the caller says otherwise.
inline constexpr int SCAN_LIMIT = 600;
// The reachability pre-filter: connects at once, and the limit of each.
inline constexpr int PREFILTER_CONCURRENCY = 300;
inline constexpr tester::Seconds PREFILTER_TIMEOUT_S{3.0};
// Below this share of live results a scan logs why the others failed.
inline constexpr double LOW_SURVIVAL_SHARE = 0.1;
// The most frequent failure texts shown then.
inline constexpr std::size_t LOW_SURVIVAL_REASONS = 6;

// The texts of NothingToTest, with which a scan ends before anything is
// tested.
inline constexpr std::string_view NO_LIVE_CACHED = "в кеше нет живых узлов — нужен обычный scan";
inline constexpr std::string_view FILTERS_LEFT_NOTHING = "фильтры не оставили ни одного узла — ослабь их";
inline constexpr std::string_view NOTHING_RECEIVED = "ни одного узла не получено — проверь сеть и sources.txt";

// Told each stage's message, to show as a busy text.
using StageCb = std::function<void(const std::string& message)>;
// Told the number of nodes about to be tested, once per scan.
using ReadyCb = std::function<void(std::size_t nodes)>;

enum class Discovery { Off, On };
enum class ScanKind { Full, Quick };

// Which nodes of the downloads a scan may take; empty lists let all through.
struct NodeFilters {
  std::vector<std::string> protocols{};  // Node::protocol values
  std::vector<int> ports{};

  [[nodiscard]] bool any() const { return !protocols.empty() || !ports.empty(); }
};

struct CollectRequest {
  int limit = SCAN_LIMIT;  // 0: every node, unsampled
  NodeFilters filters{};
  Discovery discover = Discovery::Off;
  std::unordered_set<std::string> skip_keys{};  // nodes that take no place in the sample
};

struct Collected {
  std::vector<Node> nodes;
  fetchers::FetchReport report;  // one entry per source URL, in source order
  std::size_t unencrypted = 0;   // downloaded nodes left out for having no encryption
};

struct ScanRequest {
  tester::TestOptions test{};
  int limit = SCAN_LIMIT;
  ScanKind kind = ScanKind::Full;
  NodeFilters filters{};
  Discovery discover = Discovery::Off;
};

// Every callback may be empty.
struct ScanCallbacks {
  tester::ProgressCb on_result{};
  ReadyCb on_ready{};
  StageCb on_stage{};
};

struct ScanOutcome {
  std::vector<Result> results;   // exactly what results.json now holds
  fetchers::FetchReport report;  // empty for a quick scan
  // What never reached a result or lost it late, for the summary.
  std::size_t unencrypted = 0;     // downloaded nodes left out for having no encryption
  std::size_t unreachable = 0;     // sampled nodes the pre-filter dropped
  std::size_t cut_after_hold = 0;  // results cut off after the hold (the error names DPI)
  // A full scan whose results are saved but whose ratings or profile could
  // not be written: a FileError naming the file and why. The results stand.
  std::optional<Failure> learning_not_saved{};
};

struct BestRequest {
  std::vector<std::string> prefer{};             // country codes given a bonus, any case
  std::vector<std::string> exclude{};            // country codes never used, any case
  std::string country{};                         // only this country; "" for any
  std::optional<std::vector<Result>> results{};  // none: the results cache
};

class Pipeline {
 public:
  // What the pipeline asks of the world. The coroutines run on the event
  // loop of the step that awaits them and end with async::Cancelled when
  // it is cancelled.
  class Mediator {
   public:
    virtual ~Mediator() = default;
    // Every URL downloaded and parsed, merged by key in URL order
    // (fetchers::fetch_all with its time limit).
    virtual boost::asio::awaitable<fetchers::FetchResult> fetch_all(std::vector<std::string> urls) = 0;
    // The discovered source URLs (discovery::discovered_sources); blocks.
    virtual std::vector<std::string> discovered_sources(std::stop_token stop) = 0;
    // The nodes that accept a TCP connection, in input order (tester::filter_reachable).
    virtual boost::asio::awaitable<std::vector<Node>> filter_reachable(std::vector<Node> nodes, int concurrency,
                                                                       tester::Seconds timeout) = 0;
    // One result per node, part by part with the refused nodes first in
    // each part (tester::test_all); the pipeline reads them by key.
    virtual boost::asio::awaitable<std::vector<Result>> test_all(std::filesystem::path exe, std::vector<Node> nodes,
                                                                 tester::TestOptions opts,
                                                                 tester::ProgressCb on_result) = 0;
    // The usable live results, best first, with their scores (ranker::rank).
    virtual std::vector<Result> rank(std::vector<Result> results, const BestRequest& request) = 0;
    // The randomness of sampling.
    virtual std::mt19937_64& random() = 0;
  };

  // `env` (its source lists), `clock` and `mediator` must outlive the pipeline.
  Pipeline(paths::DataDir data, const Environment& env, Clock& clock, Mediator& mediator);

  // The user's sources, then, with discovery on, the discovered ones that
  // are neither among them nor rated dead. The user's own are never
  // dropped. A failing search is logged and scans without discovered
  // sources; an unreadable sources.txt throws (FileError, ValueError).
  [[nodiscard]] std::vector<std::string> source_urls(Discovery discover, const StageCb& on_stage = {},
                                                     const std::stop_token& stop = {});

  // The sources downloaded and parsed; nodes of `skip_keys`, unencrypted
  // ones and those the filters refuse dropped; then a balanced sample of
  // `limit`, leaning on the ratings and, once it has data, the profile.
  [[nodiscard]] Collected collect_nodes(const CollectRequest& request, const StageCb& on_stage = {},
                                        const std::stop_token& stop = {});

  // The nodes of the cached live results, in cache order.
  [[nodiscard]] std::vector<Node> cached_alive_nodes() const;

  // The batch test of `nodes`, run to completion on a loop of its own.
  [[nodiscard]] std::vector<Result> run_tests(const std::filesystem::path& exe, std::vector<Node> nodes,
                                              const tester::TestOptions& opts, const tester::ProgressCb& on_result = {},
                                              const std::stop_token& stop = {});

  // A quick or full scan (see the top of this file). Throws NothingToTest with
  // one of the three texts above when there is nothing to test, and
  // FileError before anything is downloaded when a store the scan replaces
  // (results.json; for a full scan also the ratings and the profile) exists
  // but cannot be read: the scan would lose what it holds, or, for a folder
  // in its place, fail to save only after the tests. Failures of
  // sources.txt, of the test machinery or of writing results.json reach the
  // caller as they are; one of writing the ratings or the profile, after
  // results.json, comes back in the outcome's learning_not_saved.
  ScanOutcome scan(const std::filesystem::path& exe, const ScanRequest& request, const ScanCallbacks& callbacks = {},
                   const std::stop_token& stop = {});

  // Re-tests, without the hold, the candidates that lack the port or the
  // UDP mark, and copies the fresh verdict and marks into their cached
  // results (latency, exit, speed and the time stay). Returns the number of
  // distinct nodes re-tested; 0, with nothing run or written, when every
  // candidate has both marks.
  std::size_t recheck_unmarked(const std::filesystem::path& exe, const std::vector<Result>& candidates,
                               const std::stop_token& stop = {});

  // At most `top` usable results, best first.
  [[nodiscard]] std::vector<Result> best(std::size_t top, const BestRequest& request = {});

 private:
  paths::DataDir data_;
  const Environment& env_;
  Clock& clock_;
  Mediator& mediator_;
};

// The exit address and country of the running local proxy on `port`, or
// two empty texts; blocks for at most about `timeout`.
[[nodiscard]] tester::Exit probe_exit(int port, const Environment& env, tester::Seconds timeout = tester::Seconds(10.0),
                                      const std::stop_token& stop = {});

}  // namespace brisvane::pipeline
