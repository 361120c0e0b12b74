/*
 * Hands the steps of a scan to the free functions that do them: downloads to fetchers, source
 * discovery to discovery, the pre-filter and the tests to tester, ordering to ranker. The class
 * adds what the pipeline does not pass along: the environment, the clock and the path for
 * discovered sources, all given at construction. The one member that changes afterwards is the
 * random generator, seeded once, so successive users of random() advance the same sequence.
 */
#include "app/cli/scan_mediator.h"

#include "harvest/discovery.h"
#include "scan/tester.h"
#include "net/tls.h"
#include "supervision/ranker.h"

#include <utility>

namespace brisvane::cli {

namespace asio = boost::asio;

ScanMediator::ScanMediator(const Environment& env, Clock& clock, paths::fs::path discovered_file)
    : env_(env), clock_(clock), discovered_file_(std::move(discovered_file)), random_(std::random_device{}()) {}

asio::awaitable<fetchers::FetchResult> ScanMediator::fetch_all(std::vector<std::string> urls) {
  // Named before the await: GCC 12 destroys twice a temporary converted into an awaited call's parameter.
  const fetchers::FetchOptions options{.tls = net::trust_for(env_.ca_bundle)};
  fetchers::FetchResult fetched = co_await fetchers::fetch_all(std::move(urls), options);
  co_return fetched;
}

std::vector<std::string> ScanMediator::discovered_sources(std::stop_token stop) {
  return discovery::discovered_sources(env_, clock_, discovered_file_, discovery::CachePolicy::UseFresh,
                                       std::move(stop));
}

asio::awaitable<std::vector<Node>> ScanMediator::filter_reachable(std::vector<Node> nodes, int concurrency,
                                                                  tester::Seconds timeout) {
  std::vector<Node> reachable = co_await tester::filter_reachable(std::move(nodes), concurrency, timeout);
  co_return reachable;
}

asio::awaitable<std::vector<Result>> ScanMediator::test_all(std::filesystem::path exe, std::vector<Node> nodes,
                                                            tester::TestOptions opts, tester::ProgressCb on_result) {
  // exe and nodes are by-value parameters living in this coroutine's frame, so moving them on
  // costs the caller nothing.
  std::vector<Result> results =
      co_await tester::test_all(std::move(exe), std::move(nodes), opts, on_result, env_, clock_);
  co_return results;
}

std::vector<Result> ScanMediator::rank(std::vector<Result> results, const pipeline::BestRequest& request) {
  return ranker::rank(
      std::move(results),
      ranker::RankOptions{.prefer = request.prefer, .exclude = request.exclude, .country = request.country});
}

}  // namespace brisvane::cli
