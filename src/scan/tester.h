#pragma once
// The node checks and the batch harness's two runs.
//
// check() tests one node through its own local port of a running batch
// engine: latency (which alone decides whether the node is alive), the exit
// address and country, domestic sites of that country, a non-standard port,
// UDP through the port's SOCKS5 side, optionally the download speed, and a
// re-check after a hold that catches nodes whose connections are cut soon
// after they start; each inner check is declared here too (tester.cpp, the
// UDP one tester_udp.cpp, their pure rules tester_rules.h).
//
// The batch harness (tester_batch.cpp; its seams for tests in
// tester_batch.h) runs the reachability pre-filter, and test_all, which
// starts engines of one batch each and calls check() for every node.
//
// The local port is the engine's mixed inbound: HTTP requests use it as the
// HTTP proxy "http://127.0.0.1:{port}", the UDP check as a SOCKS5 server.
//
// Time: checked_at comes from the clock's wall time, the hold is an
// async::sleep on the clock, and latency and speed are measured on its
// monotonic time, so a fake clock makes a 15-second hold instant. Request
// limits themselves are real time.
//
// Threads: everything runs on the event loop of the coroutine that awaits
// it, the one the client belongs to. Cancelling that coroutine ends every
// request and socket of the check at once and throws async::Cancelled.
// What a check is given by reference must outlive it.

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/models.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::net {
class HttpClient;
}  // namespace brisvane::net

namespace brisvane::async {
class Semaphore;
}  // namespace brisvane::async

namespace brisvane::tester {

using Seconds = std::chrono::duration<double>;

// The error text of a node whose outbound the engine refuses.
inline constexpr std::string_view BAD_CONFIG = "движок не принял конфиг узла";
// The error of a node whose check ended after its batch's engine had gone:
// whatever the check saw then says nothing about the node, so such a
// result teaches neither the ratings nor the profile.
inline constexpr std::string_view ENGINE_GONE = "ConnectError: движок проверки завершился раньше, чем проверка узла";
// The latency error before any request was made.
inline constexpr std::string_view NO_ANSWER = "нет ответа";
// Limit of each domestic-site request.
inline constexpr Seconds LOCAL_TIMEOUT_S{10.0};
// Piece size of the speed download, and the least data that gives a figure.
inline constexpr std::size_t CHUNK_BYTES = 65536;
// A geolocation answer is a hundred bytes; anything near this is not one.
inline constexpr std::size_t META_MAX_BODY_BYTES = 16384;

// The options of one test run.
struct TestOptions {
  int concurrency = 256;         // node checks in an active phase at once; sizes the process limit and the pool
  int batch_size = 64;           // nodes per engine process
  int attempts = 3;              // requests of the latency measurement
  Seconds startup_timeout{6.0};  // a batch engine's time to open its ports
  Seconds request_timeout{6.0};  // each latency, port and UDP wait
  Seconds meta_timeout{8.0};     // each exit-address request
  bool speed = false;            // whether to measure download speed
  std::size_t speed_bytes = 2000000;
  Seconds speed_timeout{15.0};
  Seconds hold_s{15.0};  // hold before the stability re-check; zero turns the re-check off
};

// A fresh result for `node`: its identity fields, a deep copy of it, and
// checked_at = the clock's wall time now; everything else at its default.
[[nodiscard]] Result blank_result(const Node& node, const Clock& clock);
// The same with `error` set.
[[nodiscard]] Result failed_result(const Node& node, std::string error, const Clock& clock);

// Tests `node` through `proxy` ("http://127.0.0.1:{port}"). Holds a permit
// of `slots` for the active phase (latency to speed) and again for the one
// re-check request, never during the hold. Expected failures of requests
// and sockets only fill the result; anything else escapes (the harness then
// records a failed result).
boost::asio::awaitable<Result> check(net::HttpClient& client, std::string proxy, Node node, const TestOptions& opts,
                                     async::Semaphore& slots, const Environment& env, Clock& clock);

// The inner checks, each through `proxy` unless it says otherwise.

struct Latency {
  std::optional<double> median_ms;  // none when no request gave a sample
  std::string error;                // why the last request gave none; "" with a figure
};
// `attempts` requests of the connectivity check, one after another, every
// one of them made; the median of the samples in milliseconds, body included.
boost::asio::awaitable<Latency> latency(net::HttpClient& client, std::string proxy, int attempts, Seconds timeout,
                                        const Environment& env, Clock& clock);

struct Exit {
  std::string ip;       // "" when no service answered usefully
  std::string country;  // upper case, or ""
  bool operator==(const Exit&) const = default;
};
// The geolocation services in order; the first that gives an address wins.
boost::asio::awaitable<Exit> meta(net::HttpClient& client, std::string proxy, Seconds timeout, const Environment& env);

// Whether every domestic site of `country` opens (any status below 500,
// certificates not verified, redirects not followed, each request within
// `timeout`); none when the country has no sites.
boost::asio::awaitable<std::optional<bool>> local_ok(net::HttpClient& client, std::string proxy, std::string country,
                                                     const Environment& env, Seconds timeout = LOCAL_TIMEOUT_S);

// Whether the connectivity check on the non-standard port answers 200 or 204.
boost::asio::awaitable<bool> ports_ok(net::HttpClient& client, std::string proxy, Seconds timeout,
                                      const Environment& env);

// Whether a STUN Binding Request relayed through a SOCKS5 UDP association on
// 127.0.0.1:port gets an answer. Each wait (connect, the two SOCKS replies,
// the STUN host's lookup, the datagram) has its own limit of `timeout`.
boost::asio::awaitable<bool> udp_ok(int port, Seconds timeout, const Environment& env);

// Megabits per second of a download of `nbytes`, cut off at `timeout`; none
// when less than CHUNK_BYTES arrived.
boost::asio::awaitable<std::optional<double>> speed(net::HttpClient& client, std::string proxy, std::size_t nbytes,
                                                    Seconds timeout, const Environment& env, Clock& clock);

// The exit of a running local proxy on `port`, on a client of its own: the
// geolocation lookup above, or two empty texts.
boost::asio::awaitable<Exit> probe_exit(int port, const Environment& env, Seconds timeout = Seconds(10.0));

// ---------------------------------------------------------------------------
// The batch harness: one engine per batch of nodes, every node on a local
// port of its own.

// Protocols that run over UDP, for which a TCP connect says nothing.
inline constexpr std::string_view UDP_PROTOCOLS[] = {"tuic", "hysteria2", "wireguard"};

// Called once per node, on the run's loop, the moment its result is ready.
using ProgressCb = std::function<void(const Result&)>;

// The nodes that accept a TCP connection (name resolution included) within
// `timeout`, `concurrency` connects at once, in input order; UDP protocols
// pass untested. Never fails because of a node.
boost::asio::awaitable<std::vector<Node>> filter_reachable(std::vector<Node> nodes, int concurrency = 300,
                                                           Seconds timeout = Seconds(3.0));

// Tests every node through batch engines started from `exe` and returns
// exactly one result per node, part by part: the nodes are cut into parts
// of opts.batch_size in input order, and the parts' results follow in that
// order. Within a part the nodes the engine refused come first, the rest
// keep input order; a part whose engine does not come up is tested again
// as two halves, each ordered so, the first half's results first.
// `on_result` (may be empty) is called once per node. Failures of the run's
// own machinery (no ports, an engine that cannot be started at all) end the
// whole run.
boost::asio::awaitable<std::vector<Result>> test_all(std::filesystem::path exe, std::vector<Node> nodes,
                                                     TestOptions opts, ProgressCb on_result, const Environment& env,
                                                     Clock& clock);

}  // namespace brisvane::tester
