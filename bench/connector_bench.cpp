// What the connector costs: a start until the engine's port accepts, with a
// pool of 20 nodes (from nothing, and replacing a running connection); the
// status, which the health watch asks every 20 s and every redraw of a
// surface asks again; and the search for engines without owner among 500
// other processes. The engine is the lab's stand-in carrying the nodes of a
// lab world; the system proxy is kept in memory.

#include "connector_lab.h"
#include "core/clock.h"
#include "core/state.h"
#include "engine/connector.h"
#include "engine/processes.h"
#include "platform/child_process.h"
#include "support/fake_system_proxy.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brisvane;
namespace fs = std::filesystem;

constexpr std::size_t POOL_SIZE = 20;
constexpr int OTHER_PROCESSES = 500;

// State shared by main, which fills it, and by the benchmarks, which reuse it one after another.
// Member order matters: settings is built before the proxy that takes it, and the connector,
// declared later, is destroyed before both. It is optional because it needs env and data, which
// are known only once the lab world exists.
struct Bench {
  std::unique_ptr<lab::LabWorld> world;
  testing::TempDir home;
  paths::DataDir data;
  Environment env;
  std::uint16_t port = 0;
  testing::MemoryProxySettings settings{testing::proxy_settings(1, "10.0.0.1:3128", "<local>")};
  sysproxy::SystemProxy proxy{settings};
  std::optional<connector::Connector> connector;
  std::vector<Node> pool;
};

// Built on the first call, which main makes. Since one connector serves every benchmark, each
// calls start() or stop() first to set its own starting state.
Bench& bench() {
  static Bench instance;
  return instance;
}

connector::StartOptions on_port() {
  connector::StartOptions options;
  options.port = bench().port;
  return options;
}

// Polls every millisecond without a time limit, so an engine that never exits hangs the run here.
void wait_engines_gone() {
  while (!lab::engines_of(bench().data).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_StartFromNothing(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    // Stopping and waiting for the old engine's exit stay off the clock; otherwise the start would
    // be charged for them.
    state.PauseTiming();
    b.connector->stop();
    wait_engines_gone();
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.connector->start(b.pool, on_port()));
  }
}
// Real time, because a start mostly waits for another process, which this thread's CPU time would
// not show.
BENCHMARK(BM_StartFromNothing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_RestartReplacingAConnection(benchmark::State& state) {
  Bench& b = bench();
  // Untimed, so that even the first measured start replaces a running connection.
  b.connector->start(b.pool, on_port());
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.connector->start(b.pool, on_port()));
  }
}
BENCHMARK(BM_RestartReplacingAConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_StatusConnected(benchmark::State& state) {
  Bench& b = bench();
  b.connector->start(b.pool, on_port());
  for (auto _ : state) {
    const Json status = b.connector->status();
    // Guards against timing the status of a connection that has died. SkipWithError does not leave
    // the loop by itself, hence the break.
    if (status["running"] != true) {
      state.SkipWithError("the connection does not run");
      break;
    }
  }
}
BENCHMARK(BM_StatusConnected)->Unit(benchmark::kMicrosecond);

void BM_StatusDeadEngine(benchmark::State& state) {
  Bench& b = bench();
  const Json record = b.connector->start(b.pool, on_port());
  // Ends the engine without going through the connector's stop(), and waits for its exit so that
  // no timed status sees it alive.
  platform::terminate_process(record["pid"].get<platform::ProcessId>());
  wait_engines_gone();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.connector->status());
  }
  b.connector->stop();
}
BENCHMARK(BM_StatusDeadEngine)->Unit(benchmark::kMicrosecond);

void BM_StatusOrphanedProxy(benchmark::State& state) {
  Bench& b = bench();
  b.connector->stop();
  // Leaves the system proxy pointing at the engine's port with no engine behind it. It is set
  // after stop(), so nothing stop() does to the settings can replace it.
  b.settings.set(testing::proxy_settings(1, "127.0.0.1:" + std::to_string(b.port), ""));
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.connector->status());
  }
  // Keeps later benchmarks from finding the orphaned proxy.
  b.settings.set(testing::proxy_off());
}
BENCHMARK(BM_StatusOrphanedProxy)->Unit(benchmark::kMicrosecond);

void BM_StatusNothing(benchmark::State& state) {
  Bench& b = bench();
  b.connector->stop();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.connector->status());
  }
}
BENCHMARK(BM_StatusNothing)->Unit(benchmark::kMicrosecond);

void BM_StrayEnginesAmong500Processes(benchmark::State& state) {
  Bench& b = bench();
  std::vector<platform::ChildProcess> sleepers;
  sleepers.reserve(OTHER_PROCESSES);
  for (int i = 0; i < OTHER_PROCESSES; ++i) {
    sleepers.push_back(platform::start_process("/bin/sleep", {"600"}));
  }
  // Counted once before timing, so the counter shows what the listing really held, not just the
  // 500 sleepers.
  const std::size_t listed = platform::list_processes().size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.connector->stray_engines());
  }
  state.counters["processes"] = static_cast<double>(listed);
}
BENCHMARK(BM_StrayEnginesAmong500Processes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench& b = bench();
  lab::LabWorldOptions options;
  options.nodes = 60;
  b.world = std::make_unique<lab::LabWorld>(options);
  const lab::LabDescription& lab = b.world->description();
  ::setenv("SSL_CERT_FILE", lab.ca_file.c_str(), 1);
  b.data = paths::DataDir::at(b.home.path() / "data");
  b.env = lab.env;
  // Must follow both lines above: the install needs the data directory, and copying lab.env later
  // would overwrite the engine.
  b.env.engine = testing::install_engine(b.data, lab::stand_in_engine());
  b.port = engine::free_ports(1).front();
  b.pool = lab::working_nodes(lab, POOL_SIZE);
  // A smaller pool would make the timings incomparable between runs.
  if (b.pool.size() != POOL_SIZE) {
    std::fprintf(stderr, "the world has %zu working nodes, not %zu\n", b.pool.size(), POOL_SIZE);
    return 1;
  }
  b.connector.emplace(b.env, b.data, system_clock(), b.proxy, [] { return false; });
  benchmark::RunSpecifiedBenchmarks();
  b.connector->stop();
  // The connector goes before the world whose nodes its engine uses, instead of leaving both to
  // the static's destruction after main.
  b.connector.reset();
  b.world.reset();
  benchmark::Shutdown();
  return 0;
}
