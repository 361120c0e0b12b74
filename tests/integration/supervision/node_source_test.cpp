// The cached nodes as supervision reads them: a pool chosen while a scan
// replaces the results cache sees the old cache or the new one, whole.

#include "supervision/node_source.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/state.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brisvane::supervision {
namespace {

// The pipeline's mediator is not asked for anything by best().
class UnusedMediator final : public pipeline::Pipeline::Mediator {
 public:
  boost::asio::awaitable<fetchers::FetchResult> fetch_all(std::vector<std::string>) override { throw ValueError("-"); }
  std::vector<std::string> discovered_sources(std::stop_token) override { throw ValueError("-"); }
  boost::asio::awaitable<std::vector<Node>> filter_reachable(std::vector<Node>, int, tester::Seconds) override {
    throw ValueError("-");
  }
  boost::asio::awaitable<std::vector<Result>> test_all(std::filesystem::path, std::vector<Node>, tester::TestOptions,
                                                       tester::ProgressCb) override {
    throw ValueError("-");
  }
  std::vector<Result> rank(std::vector<Result>, const pipeline::BestRequest&) override { throw ValueError("-"); }
  std::mt19937_64& random() override { return random_; }

 private:
  std::mt19937_64 random_;
};

Result live(const std::string& server, double latency) {
  Node node;
  node.protocol = "vless";
  node.server = server;
  node.port = 443;
  node.name = server;
  node.outbound = Json::object({{"type", "vless"},
                                {"server", server},
                                {"server_port", 443},
                                {"uuid", "00000000-0000-0000-0000-000000000001"},
                                {"tls", Json::object({{"enabled", true}, {"server_name", "a.example"}})}});
  Result result = Result::for_node(node);
  result.alive = true;
  result.latency_ms = latency;
  return result;
}

TEST(PipelineNodes, APoolPickedWhileTheCacheIsReplacedIsOfOneCacheWhole) {
  const testing::TempDir home;
  const paths::DataDir data = paths::DataDir::at(home.path());
  paths::ensure_dirs(data);
  const Environment env;
  UnusedMediator mediator;
  pipeline::Pipeline pipeline(data, env, system_clock(), mediator);
  PipelineNodes nodes(data, pipeline, [] { return std::filesystem::path("sing-box"); });

  // Two caches of 100 results each, with no endpoint in common.
  std::vector<Result> first;
  std::vector<Result> second;
  for (int i = 0; i < 100; ++i) {
    first.push_back(live("10.1.0." + std::to_string(i), 100 + i));
    second.push_back(live("10.2.0." + std::to_string(i), 100 + i));
  }
  state::save_results(first, data.cache_file, system_clock());

  const std::jthread writer([&](const std::stop_token& stop) {
    for (int round = 0; !stop.stop_requested(); ++round) {
      state::save_results(round % 2 == 0 ? second : first, data.cache_file, system_clock());
    }
  });
  for (int pick = 0; pick < 100; ++pick) {
    const std::vector<Result> best = nodes.best(8, {});
    ASSERT_EQ(best.size(), 8U);
    const std::string prefix = best.front().endpoint.substr(0, 4);
    for (std::size_t i = 0; i < best.size(); ++i) {
      EXPECT_EQ(best[i].endpoint, prefix + ".0." + std::to_string(i) + ":443");
    }
  }
}

}  // namespace
}  // namespace brisvane::supervision
