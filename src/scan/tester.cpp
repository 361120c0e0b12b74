// The checks of one node that go through the local port as an HTTP proxy,
// and the check as a whole. The UDP check is tester_udp.cpp.
//
// Whatever a node answers, a check keeps little of it: the bodies of the
// connectivity checks are counted, not kept (up to the client's default
// limit, as the node's answer is read to its end), a domestic site's
// answer is its head, a geolocation answer is kept up to
// META_MAX_BODY_BYTES and the speed download is counted piece by piece.
//
// GCC 12 lays out some coroutine frames wrongly: in every coroutine here
// each co_await initialises a declaration of its own, every branch or loop
// body that awaits declares something, no co_await stands inside a
// condition or another expression, and no co_return inside a try block.
// Requests and body sinks are named before they are awaited: a lambda made
// inside the awaited call was seen freeing what it captured too early.

#include "scan/tester.h"

#include "async/semaphore.h"
#include "async/sleep.h"
#include "async/task_group.h"
#include "core/errors.h"
#include "core/logs.h"
#include "scan/tester_rules.h"
#include "net/http_client.h"
#include "net/tls.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace brisvane::tester {

namespace asio = boost::asio;

namespace {

logs::Logger& log() {
  return logs::get("tester");
}

net::Request through(std::string url, const std::string& proxy, Seconds timeout, net::Redirects redirects) {
  net::Request request;
  request.url = std::move(url);
  request.proxy = proxy;
  request.timeout_s = timeout.count();
  request.redirects = redirects;
  return request;
}

// Kept out of the coroutine body: GCC 12 cannot build initializer lists there.
std::string speed_url_of(const Environment& env, std::size_t nbytes) {
  return expand_url(env.speed_url, {{"n", std::to_string(nbytes)}});
}

asio::awaitable<bool> site_opens(net::HttpClient& client, std::string url, std::string proxy, Seconds timeout) {
  net::Request request = through(std::move(url), proxy, timeout, net::Redirects::Keep);
  request.verify = net::TlsVerify::Off;
  // The status is the answer; a portal's page need not come through as well.
  request.answer_body = net::AnswerBody::Skip;
  Outcome<net::Response> outcome = co_await client.try_fetch(std::move(request));
  co_return outcome.ok() && outcome->status < 500;
}

// The three concurrent checks write straight into the result, which
// outlives their group.
asio::awaitable<void> local_into(net::HttpClient& client, std::string proxy, std::string country,
                                 const Environment& env, std::optional<bool>& into) {
  std::optional<bool> opened = co_await local_ok(client, std::move(proxy), std::move(country), env, LOCAL_TIMEOUT_S);
  into = opened;
}

asio::awaitable<void> ports_into(net::HttpClient& client, std::string proxy, Seconds timeout, const Environment& env,
                                 std::optional<bool>& into) {
  const bool passed = co_await ports_ok(client, std::move(proxy), timeout, env);
  into = passed;
}

asio::awaitable<void> udp_into(int port, Seconds timeout, const Environment& env, std::optional<bool>& into) {
  const bool passed = co_await udp_ok(port, timeout, env);
  into = passed;
}

Clock::Duration wait_of(Seconds hold) {
  return std::chrono::duration_cast<Clock::Duration>(std::clamp(hold, Seconds(0.0), Seconds(86400.0)));
}

}  // namespace

Result blank_result(const Node& node, const Clock& clock) {
  Result result = Result::for_node(node);
  result.checked_at = clock.wall_seconds();
  return result;
}

Result failed_result(const Node& node, std::string error, const Clock& clock) {
  Result result = blank_result(node, clock);
  result.error = std::move(error);
  return result;
}

asio::awaitable<Latency> latency(net::HttpClient& client, std::string proxy, int attempts, Seconds timeout,
                                 const Environment& env, Clock& clock) {
  Latency measured{.median_ms = std::nullopt, .error = std::string(NO_ANSWER)};
  std::vector<double> samples;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    net::Request request = through(env.health_url, proxy, timeout, net::Redirects::Keep);
    request.answer_body = net::AnswerBody::Count;
    const Clock::TimePoint started = clock.now();
    Outcome<net::Response> outcome = co_await client.try_fetch(std::move(request));
    if (!outcome) {
      measured.error = outcome.failure().kind;
      continue;
    }
    if (outcome->status != 200 && outcome->status != 204) {
      measured.error = health_error(outcome->status);
      continue;
    }
    // try_fetch has read the body to its end: the sample includes it.
    samples.push_back(std::chrono::duration<double, std::milli>(clock.now() - started).count());
  }
  if (!samples.empty()) {
    measured.median_ms = median(std::move(samples));
    measured.error.clear();
  }
  co_return measured;
}

asio::awaitable<Exit> meta(net::HttpClient& client, std::string proxy, Seconds timeout, const Environment& env) {
  for (const MetaEndpoint& service : env.meta_endpoints) {
    net::Request request = through(service.url, proxy, timeout, net::Redirects::Follow);
    request.max_body_bytes = META_MAX_BODY_BYTES;
    Outcome<net::Response> outcome = co_await client.try_fetch(std::move(request));
    if (!outcome || outcome->status != 200) {
      continue;
    }
    std::optional<ExitFields> fields = exit_of_answer(outcome->text(), service);
    if (fields) {
      co_return Exit{.ip = std::move(fields->ip), .country = std::move(fields->country)};
    }
  }
  co_return Exit{};
}

asio::awaitable<std::optional<bool>> local_ok(net::HttpClient& client, std::string proxy, std::string country,
                                              const Environment& env, Seconds timeout) {
  const std::span<const std::string> sites = env.local_sites_of(country);
  if (sites.empty()) {
    co_return std::nullopt;
  }
  std::vector<asio::awaitable<bool>> requests;
  requests.reserve(sites.size());
  for (const std::string& site : sites) {
    requests.push_back(site_opens(client, site, proxy, timeout));
  }
  const std::vector<bool> opened = co_await async::gather(std::move(requests));
  co_return std::all_of(opened.begin(), opened.end(), [](bool open) { return open; });
}

asio::awaitable<bool> ports_ok(net::HttpClient& client, std::string proxy, Seconds timeout, const Environment& env) {
  net::Request request = through(env.ports_check_url, proxy, timeout, net::Redirects::Keep);
  request.answer_body = net::AnswerBody::Count;
  Outcome<net::Response> outcome = co_await client.try_fetch(std::move(request));
  co_return outcome.ok() && (outcome->status == 200 || outcome->status == 204);
}

asio::awaitable<std::optional<double>> speed(net::HttpClient& client, std::string proxy, std::size_t nbytes,
                                             Seconds timeout, const Environment& env, Clock& clock) {
  const Clock::TimePoint started = clock.now();
  auto received = std::make_shared<std::size_t>(0);
  net::Request request = through(speed_url_of(env, nbytes), proxy, timeout, net::Redirects::Follow);
  // A body of the size asked for is never too large.
  request.max_body_bytes = std::max(net::DEFAULT_MAX_BODY_BYTES, nbytes);
  // A failure, the time limit included, only ends the download: what
  // arrived counts, and so does the status, whatever it is.
  net::BodySink count = [received](std::string_view piece) {
    *received += piece.size();
    return true;
  };
  [[maybe_unused]] Outcome<net::Response> outcome =
      co_await client.try_fetch_streamed(std::move(request), std::move(count));
  const Seconds elapsed = clock.now() - started;
  co_return speed_figure(*received, elapsed, CHUNK_BYTES);
}

asio::awaitable<Result> check(net::HttpClient& client, std::string proxy, Node node, const TestOptions& opts,
                              async::Semaphore& slots, const Environment& env, Clock& clock) {
  Result result = blank_result(node, clock);
  double median_ms = 0.0;
  {
    async::Semaphore::Permit permit = co_await slots.acquire();
    Latency measured = co_await latency(client, proxy, opts.attempts, opts.request_timeout, env, clock);
    if (!measured.median_ms) {
      result.error = std::move(measured.error);
      co_return result;
    }
    median_ms = *measured.median_ms;
    result.alive = true;
    result.latency_ms = round_to(median_ms, 1);

    Exit exit = co_await meta(client, proxy, opts.meta_timeout, env);
    result.exit_ip = std::move(exit.ip);
    result.country = std::move(exit.country);

    const std::optional<int> port = port_of_proxy(proxy);
    if (!port) {
      throw ValueError("в адресе прокси нет порта: «" + proxy + "»");
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    async::TaskGroup triple(executor);
    triple.spawn(local_into(client, proxy, result.country, env, result.local_ok));
    triple.spawn(ports_into(client, proxy, opts.request_timeout, env, result.ports_ok));
    triple.spawn(udp_into(*port, opts.request_timeout, env, result.udp_ok));
    co_await triple.wait();

    if (opts.speed) {
      const std::optional<double> mbps =
          co_await speed(client, proxy, opts.speed_bytes, opts.speed_timeout, env, clock);
      result.speed_mbps = mbps ? std::optional<double>(round_to(*mbps, 2)) : std::nullopt;
    }
  }
  if (opts.hold_s.count() == 0.0) {
    co_return result;
  }
  // The hold takes no permit: other nodes' active phases go on meanwhile.
  co_await async::sleep(clock, wait_of(opts.hold_s));
  Latency again;
  {
    async::Semaphore::Permit permit = co_await slots.acquire();
    Latency measured = co_await latency(client, proxy, 1, opts.request_timeout, env, clock);
    again = std::move(measured);
  }
  if (!again.median_ms) {
    // What the first phase learned stays: only alive and the error change.
    result.alive = false;
    result.error = hold_text(opts.hold_s);
    co_return result;
  }
  result.stable = true;
  result.latency_ms = round_to(std::min(median_ms, *again.median_ms), 1);
  co_return result;
}

asio::awaitable<Exit> probe_exit(int port, const Environment& env, Seconds timeout) {
  net::ClientOptions options;
  try {
    options.connector.tls = net::trust_for(env.ca_bundle);
  } catch (const Error& e) {
    // A probe answers, it never fails: the plain-HTTP service still can.
    log().warning("проверка выхода без доверенных корней: %s", error_text(e));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::HttpClient client(executor, std::move(options));
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  Exit exit = co_await meta(client, std::move(proxy), timeout, env);
  client.close();
  co_return exit;
}

}  // namespace brisvane::tester
