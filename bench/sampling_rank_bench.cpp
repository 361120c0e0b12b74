// The two steps between testing and use that run over whole lists: the
// balanced sample a full scan draws from every downloaded node (800,000
// nodes from 200 sources of uneven size, to 1,200), and the ranking of a
// scan's 1,200 results with the locations made from it.
//
//   sampling_rank_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//
// A scan hands its nodes over to the sample (they are moved in), so each
// iteration gets a fresh copy with the timer paused; what is timed includes
// freeing the nodes that were not taken, as in a scan.

#include "scan/profile.h"
#include "scan/sampling.h"
#include "scan/source_stats.h"
#include "supervision/locations.h"
#include "supervision/ranker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace brisvane;

constexpr int SOURCES = 200;
constexpr int NODES = 800'000;
constexpr int SAMPLE = 1'200;

std::string source_url(int source) {
  return "https://raw.githubusercontent.com/owner" + std::to_string(source) + "/configs/main/sub/mix.txt";
}

// The four kinds of node public lists carry most, each with its own server.
Node node_of(int source, int i) {
  Node node;
  node.server = "10." + std::to_string(source) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  node.source = source_url(source);
  node.name = "🇩🇪 Germany | @free_configs_channel " + std::to_string(i);
  const std::array<int, 6> ports = {443, 8443, 80, 2053, 8080, 20000 + i % 3000};
  node.port = ports[static_cast<std::size_t>(i) % ports.size()];
  Json outbound = Json::object();
  switch (i % 4) {
    case 0:
      node.protocol = "vless";
      outbound = Json::parse(R"({"type": "vless", "uuid": "8c1b9e3a-4f2d-4a6b-9c1e-2d3f4a5b6c7d",
        "tls": {"enabled": true, "server_name": "cdn.example.org", "utls": {"enabled": true, "fingerprint": "chrome"}},
        "transport": {"type": "ws", "path": "/ws?ed=2048", "headers": {"Host": "cdn.example.org"}}})");
      break;
    case 1:
      node.protocol = "vless";
      outbound = Json::parse(R"({"type": "vless", "uuid": "8c1b9e3a-4f2d-4a6b-9c1e-2d3f4a5b6c7d", "flow": "xtls-rprx-vision",
        "tls": {"enabled": true, "server_name": "www.microsoft.com",
                "reality": {"enabled": true, "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "short_id": "6ba85179"}}})");
      break;
    case 2:
      node.protocol = "trojan";
      outbound = Json::parse(R"({"type": "trojan", "password": "secret", "tls": {"enabled": true, "insecure": true}})");
      break;
    default:
      node.protocol = "shadowsocks";
      outbound = Json::parse(R"({"type": "shadowsocks", "method": "chacha20-ietf-poly1305", "password": "secret"})");
  }
  outbound["server"] = node.server;
  outbound["server_port"] = node.port;
  node.outbound = FrozenJson(outbound);
  return node;
}

// 800,000 nodes, source i holding a share that grows with i % 20, listed
// source by source as downloads merge them.
const std::vector<Node>& all_nodes() {
  static const std::vector<Node> nodes = [] {
    int weight_sum = 0;
    for (int s = 0; s < SOURCES; ++s) {
      weight_sum += 1 + s % 20;
    }
    std::vector<Node> out;
    out.reserve(NODES);
    for (int s = 0; s < SOURCES; ++s) {
      const int count = s + 1 == SOURCES ? NODES - static_cast<int>(out.size()) : NODES * (1 + s % 20) / weight_sum;
      for (int i = 0; i < count; ++i) {
        out.push_back(node_of(s, i));
      }
    }
    return out;
  }();
  return nodes;
}

// A profile and ratings as after some scans: every kind seen, sources of
// varied quality.
profile::NetworkProfile learned_profile() {
  std::vector<Result> results;
  std::mt19937_64 random(9);
  for (int i = 0; i < 2'000; ++i) {
    const Node node = node_of(i % SOURCES, i);
    Result result = Result::for_node(node);
    result.security = std::string(node.security());
    result.transport = node.transport();
    result.alive = random() % 5 == 0;
    results.push_back(std::move(result));
  }
  profile::NetworkProfile learned;
  for (const Result& result : results) {
    const std::array<std::string, 4> keys = {result.protocol, result.security, result.transport,
                                             result.endpoint.substr(result.endpoint.rfind(':') + 1)};
    for (std::size_t k = 0; k < keys.size(); ++k) {
      auto& tallies = learned.kinds[k];
      auto it = std::find_if(tallies.begin(), tallies.end(), [&](const auto& e) { return e.first == keys[k]; });
      if (it == tallies.end()) {
        tallies.emplace_back(keys[k], profile::Tally{});
        it = tallies.end() - 1;
      }
      it->second.alive += result.alive ? 1 : 0;
      it->second.total += 1;
    }
  }
  return learned;
}

source_stats::SourceStats learned_ratings() {
  source_stats::SourceStats stats;
  for (int s = 0; s < SOURCES; ++s) {
    source_stats::SourceRating& rating = stats.entry(source_url(s));
    rating.tested = 12.0;
    rating.alive = static_cast<double>(s % 7);
  }
  return stats;
}

void run_sample(benchmark::State& state, const sampling::SampleBias& bias) {
  std::mt19937_64 random(1);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Node> nodes = all_nodes();
    state.ResumeTiming();
    std::vector<Node> sample = sampling::balanced_sample(std::move(nodes), SAMPLE, bias, random);
    benchmark::DoNotOptimize(sample.data());
    state.PauseTiming();
    sample.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * NODES);
}

// What the sample's time includes for freeing the nodes not taken: the same
// copy, freed at once.
void BM_FreeNodes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Node> nodes = all_nodes();
    state.ResumeTiming();
    nodes = {};
    benchmark::DoNotOptimize(nodes.data());
  }
}
BENCHMARK(BM_FreeNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BalancedSample_FirstScan(benchmark::State& state) {
  run_sample(state, {});
}
BENCHMARK(BM_BalancedSample_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BalancedSample_Learned(benchmark::State& state) {
  const source_stats::SourceStats ratings = learned_ratings();
  const sampling::SampleBias bias{
      .scorer = profile::scorer(learned_profile()),
      .source_weight = [&ratings](std::string_view source) { return source_stats::alive_rate(ratings.get(source)); },
  };
  run_sample(state, bias);
}
BENCHMARK(BM_BalancedSample_Learned)->Unit(benchmark::kMillisecond)->UseRealTime();

// A scan's 1,200 results: a quarter dead, mixed protection, countries,
// latencies, speeds and marks, each with its node object.
std::vector<Result> scan_results() {
  std::vector<Result> results;
  std::mt19937_64 random(4);
  const std::array<const char*, 12> countries = {"DE", "NL", "US", "FI", "FR", "GB", "RU", "PL", "SE", "TR", "", "JP"};
  for (int i = 0; i < SAMPLE; ++i) {
    Result result = Result::for_node(node_of(i % SOURCES, i));
    result.alive = random() % 4 != 0;
    result.latency_ms = static_cast<double>(random() % 30'000) / 10.0;
    if (random() % 2 == 0) {
      result.speed_mbps = static_cast<double>(random() % 10'000) / 100.0;
    }
    result.country = countries[random() % countries.size()];
    result.ports_ok = random() % 5 != 0;
    if (result.country == "RU") {
      result.local_ok = random() % 2 == 0;
    }
    results.push_back(std::move(result));
  }
  return results;
}

void BM_Rank(benchmark::State& state) {
  const std::vector<Result> results = scan_results();
  const ranker::RankOptions options{.prefer = {"de", "nl"}, .exclude = {"TR"}};
  for (auto _ : state) {
    std::vector<Result> ranked = ranker::rank(results, options);
    benchmark::DoNotOptimize(ranked.data());
  }
  state.SetItemsProcessed(state.iterations() * SAMPLE);
}
BENCHMARK(BM_Rank)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RankCountry(benchmark::State& state) {
  const std::vector<Result> results = scan_results();
  const ranker::RankOptions options{.country = "ru"};
  for (auto _ : state) {
    std::vector<Result> ranked = ranker::rank(results, options);
    benchmark::DoNotOptimize(ranked.data());
  }
}
BENCHMARK(BM_RankCountry)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListLocations(benchmark::State& state) {
  const std::vector<Result> ranked = ranker::rank(scan_results());
  for (auto _ : state) {
    std::vector<locations::Location> list = locations::list_locations(ranked);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_ListLocations)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
