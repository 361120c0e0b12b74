// What engine processes cost a scan: finding a batch's ports, one offline
// check of a batch configuration, and an engine's start until its port
// accepts. The engine is the build's fake engine unless
// --engine=PATH (or BRISVANE_BENCH_ENGINE) names another program that keeps
// the engine's command line, such as the lab's stand-in.

#include "async/run_blocking.h"
#include "core/clock.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/paths.h"
#include "engine/installation.h"
#include "engine/processes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using brisvane::Json;

std::filesystem::path& engine_program() {
  static std::filesystem::path path = [] {
    const char* chosen = std::getenv("BRISVANE_BENCH_ENGINE");
    return chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                                : std::filesystem::path(BRISVANE_BIN_DIR) / "brisvane-fake-engine";
  }();
  return path;
}

// A batch configuration of the builder's shape for `count` nodes: one mixed
// inbound per node and a shadowsocks outbound each, then "direct".
Json batch_config(const std::vector<std::uint16_t>& ports) {
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string n = std::to_string(i);
    inbounds.push_back(Json{{"type", "mixed"}, {"tag", "in" + n}, {"listen", "127.0.0.1"}, {"listen_port", ports[i]}});
    outbounds.push_back(Json{{"type", "shadowsocks"},
                             {"tag", "n" + n},
                             {"server", "203.0.113." + std::to_string(1 + i % 250)},
                             {"server_port", 8388},
                             {"method", "aes-128-gcm"},
                             {"password", "secret-" + n}});
    rules.push_back(Json{{"inbound", Json::array({"in" + n})}, {"outbound", "n" + n}});
  }
  outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
  return Json{{"log", {{"disabled", true}}},
              {"inbounds", inbounds},
              {"outbounds", outbounds},
              {"route", {{"rules", rules}, {"final", "direct"}}}};
}

void BM_FreePorts64(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisvane::engine::free_ports(64));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_FreePorts64)->Unit(benchmark::kMicrosecond);

// One `check` of a 64-node batch through invalid_outbound: temporary file,
// process start, the engine's own check, the wait off the loop, clean-up.
void BM_CheckOfABatch(benchmark::State& state) {
  std::vector<std::uint16_t> placeholders;
  for (std::uint16_t port = 1; port <= 64; ++port) {
    placeholders.push_back(port);
  }
  const Json config = batch_config(placeholders);
  for (auto _ : state) {
    const std::optional<int> verdict =
        brisvane::async::run_blocking(brisvane::engine::invalid_outbound(engine_program(), config));
    if (verdict) {
      state.SkipWithError("the engine refused the batch");
      return;
    }
  }
}
BENCHMARK(BM_CheckOfABatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the call of running() until the scope learns that the last of the
// batch's 64 ports accepts; the engine's end is not counted.
void BM_RunningUntilThePortAccepts(benchmark::State& state) {
  for (auto _ : state) {
    const std::vector<std::uint16_t> ports = brisvane::engine::free_ports(64);
    const Json config = batch_config(ports);
    bool started = false;
    const auto begin = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point up;
    brisvane::async::run_blocking(brisvane::engine::running(
        engine_program(), config, ports.back(), std::chrono::seconds(10), brisvane::system_clock(),
        [&](bool accepted) -> asio::awaitable<void> {
          up = std::chrono::steady_clock::now();
          started = accepted;
          co_return;
        }));
    if (!started) {
      state.SkipWithError("the engine did not start");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(up - begin).count());
  }
}
BENCHMARK(BM_RunningUntilThePortAccepts)->Unit(benchmark::kMillisecond)->UseManualTime();

// The check of the installed engine on every use: a 40 MiB executable
// (about the size of the Linux release's) read in 1 MiB pieces and hashed.
void BM_EnginePathOf40MiB(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / "brisvane-bench-engine-path";
  const brisvane::paths::DataDir data = brisvane::paths::DataDir::at(home);
  std::filesystem::create_directories(data.bin_dir);
  std::string bytes(std::size_t{40} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  std::ofstream(data.singbox_exe, std::ios::binary) << bytes;
  const brisvane::EnginePin pin{"1.13.19", "", "", brisvane::hashing::sha256_hex(bytes)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisvane::engine::engine_path(data, pin));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_EnginePathOf40MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--engine=")) {
      engine_program() = std::string(arg.substr(9));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
