// How fast a stop ends a scan-sized fetch: 200 sources from a loopback
// server, half of them never answering, stopped once the client's whole
// connection limit is busy. Measured from request_stop() to the moment
// run_blocking returns (every download ended, every socket closed).
//
//   build/bin/fetch_cancel_bench [--benchmark_repetitions=10]

#include "async/cancelled.h"
#include "async/run_blocking.h"
#include "harvest/fetchers.h"
#include "support/http_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace {

using namespace brisvane;

void BM_StopAScanSizedFetch(benchmark::State& state) {
  testing::TestHttpServer server;
  server.route("/stalled", testing::Reply::stall());
  server.route("/good", testing::Reply::text("trojan://secret@203.0.113.1:443?security=tls&sni=a.example#A\n"));
  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) {
    urls.push_back(server.url("/stalled"));
    urls.push_back(server.url("/good"));
  }
  for (auto _ : state) {
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped_at;
    const int before = server.requests();
    std::jthread stopper([&] {
      server.wait_for_requests(before + 100, std::chrono::seconds(20));
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    try {
      (void)async::run_blocking(fetchers::fetch_all(urls, {.tls = nullptr, .timeout_s = 60.0}), stop.get_token());
    } catch (const async::Cancelled&) {
    }
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    state.SetIterationTime(std::chrono::duration<double>(ended - stopped_at).count());
  }
}
BENCHMARK(BM_StopAScanSizedFetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
