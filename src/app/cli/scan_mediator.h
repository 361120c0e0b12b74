#pragma once
// The scan pipeline's mediator for a real run: downloads and discovery over
// the network, the pre-filter and the batch tests through the engine, the
// ranker, and randomness seeded by the system. Any front end that runs the
// pipeline builds one from its application context.
//
// Threads: the coroutines run on the loop of the pipeline step that awaits
// them; one mediator serves one pipeline at a time.

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/paths.h"
#include "scan/pipeline.h"

#include <random>

namespace brisvane::cli {

class ScanMediator final : public pipeline::Pipeline::Mediator {
 public:
  // `env` and `clock` must outlive the mediator.
  ScanMediator(const Environment& env, Clock& clock, paths::fs::path discovered_file);

  boost::asio::awaitable<fetchers::FetchResult> fetch_all(std::vector<std::string> urls) override;
  std::vector<std::string> discovered_sources(std::stop_token stop) override;
  boost::asio::awaitable<std::vector<Node>> filter_reachable(std::vector<Node> nodes, int concurrency,
                                                             tester::Seconds timeout) override;
  boost::asio::awaitable<std::vector<Result>> test_all(std::filesystem::path exe, std::vector<Node> nodes,
                                                       tester::TestOptions opts, tester::ProgressCb on_result) override;
  std::vector<Result> rank(std::vector<Result> results, const pipeline::BestRequest& request) override;
  std::mt19937_64& random() override { return random_; }

 private:
  const Environment& env_;
  Clock& clock_;
  paths::fs::path discovered_file_;
  std::mt19937_64 random_;
};

}  // namespace brisvane::cli
