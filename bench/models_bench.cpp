// Node::key runs once per parsed node when downloads are merged, so it is on
// the hot path of every scan.

#include "core/frozen_json.h"
#include "core/json.h"
#include "core/models.h"

#include <benchmark/benchmark.h>

namespace {

// Times the work done on one parsed node: making its key, dumping its outbound as canonical JSON,
// copying it, reading its derived values and parsing its JSON text. Each benchmark builds the same
// VLESS node for itself before its timed loop, so building it adds nothing to the results. They
// share no state and can run alone or in any order.
brisvane::Node typical_node() {
  brisvane::Node node;
  node.protocol = "vless";
  node.server = "203.0.113.7";
  node.port = 443;
  node.name = "🇳🇱 Netherlands | ws-tls | @channel";
  node.outbound =
      brisvane::FrozenJson(brisvane::Json::parse(R"({"type": "vless", "server": "203.0.113.7", "server_port": 443,
    "uuid": "8c1b9e3a-4f2d-4a6b-9c1e-2d3f4a5b6c7d", "flow": "",
    "tls": {"enabled": true, "server_name": "cdn.example.org", "insecure": false, "alpn": ["h2", "http/1.1"],
            "utls": {"enabled": true, "fingerprint": "chrome"}},
    "transport": {"type": "ws", "path": "/ws?ed=2048", "headers": {"Host": "cdn.example.org"}}})"));
  return node;
}

void BM_NodeKey(benchmark::State& state) {
  const brisvane::Node node = typical_node();
  for (auto _ : state) {
    benchmark::DoNotOptimize(node.key());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeKey);

void BM_CanonicalJson(benchmark::State& state) {
  const brisvane::Node node = typical_node();
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisvane::dump_json(node.outbound, brisvane::JSON_CANONICAL));
  }
}
BENCHMARK(BM_CanonicalJson);

void BM_CopyNode(benchmark::State& state) {
  const brisvane::Node node = typical_node();
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so the time covers copying and freeing.
    brisvane::Node copy = node;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyNode);

void BM_NodeDerivedValues(benchmark::State& state) {
  const brisvane::Node node = typical_node();
  for (auto _ : state) {
    // The three calls share one iteration, so the reported time is their sum.
    benchmark::DoNotOptimize(node.protection());
    benchmark::DoNotOptimize(node.security());
    benchmark::DoNotOptimize(node.transport());
  }
}
BENCHMARK(BM_NodeDerivedValues);

void BM_ParseOutboundText(benchmark::State& state) {
  // Dumped once, before the loop, so that only parsing and freeing the result are timed.
  const std::string text = brisvane::dump_json(typical_node().outbound);  // what a text form would cost
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisvane::parse_json(text));
  }
}
BENCHMARK(BM_ParseOutboundText);

}  // namespace

BENCHMARK_MAIN();
