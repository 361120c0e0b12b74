// Requests stopped from outside: a cancelled coroutine or a stop asked for
// through run_blocking's stop_token ends the request at once with
// async::Cancelled, never a Failure, and leaves nothing behind: the server
// sees the connection close, a waiter for a connection permit takes none,
// and a slow name lookup is simply given up. Each wait is cancelled before
// the request has got to it and while it is in it.

#include "async/cancelled.h"
#include "integration/net/client_support.h"
#include "net/http_client.h"
#include "support/http_server.h"
#include "support/wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#include <netdb.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
// A Windows program cannot put a getaddrinfo of its own before ws2_32's, so
// the slow name, and the test that needs it, are Linux only.
// A name that takes as long as the test wants to look up. The system's
// resolver is reached through getaddrinfo, which this executable defines
// (Linux only, as the test tier is): "slow.test" blocks until released, and
// every other name goes to the C library's own.
namespace {

struct SlowName {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  bool expired = false;  // a lookup waited out its bound: nobody gave it up in time
};

SlowName& slow_name() {
  static SlowName* const instance = new SlowName();  // lookup threads may outlive the tests
  return *instance;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  if (node != nullptr && std::strcmp(node, "slow.test") == 0) {
    SlowName& slow = slow_name();
    std::unique_lock lock(slow.mutex);
    ++slow.started;
    slow.changed.notify_all();
    if (!slow.changed.wait_for(lock, std::chrono::seconds(30), [&] { return slow.released; })) {
      slow.expired = true;
    }
    return EAI_NONAME;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}

#endif  // !_WIN32

namespace brisvane::net::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Reply;
using testing::TestHttpServer;

#ifndef _WIN32
int slow_lookups_started() {
  SlowName& slow = slow_name();
  std::lock_guard lock(slow.mutex);
  return slow.started;
}

bool wait_for_slow_lookups(int count) {
  SlowName& slow = slow_name();
  std::unique_lock lock(slow.mutex);
  return slow.changed.wait_for(lock, 5s, [&] { return slow.started >= count; });
}

// Whether a slow lookup came to its end by itself (released or expired):
// a request given up in time never sees that.
bool slow_lookup_ended() {
  SlowName& slow = slow_name();
  std::lock_guard lock(slow.mutex);
  return slow.released || slow.expired;
}

// Slow lookups from now on block until released.
void arm_slow_lookups() {
  SlowName& slow = slow_name();
  std::lock_guard lock(slow.mutex);
  slow.released = false;
  slow.expired = false;
}

void release_slow_lookups() {
  SlowName& slow = slow_name();
  {
    std::lock_guard lock(slow.mutex);
    slow.released = true;
  }
  slow.changed.notify_all();
}
#endif  // !_WIN32

// What became of a request: "{status}", "failure {kind}: {message}", or "cancelled".
asio::awaitable<std::string> outcome_of(HttpClient& client, Request request) {
  try {
    const Outcome<Response> answer = co_await client.try_fetch(std::move(request));
    co_return answer.ok() ? std::to_string(answer->status) : "failure " + answer.failure().text();
  } catch (const async::Cancelled&) {
    co_return "cancelled";
  } catch (const std::exception& e) {
    co_return std::string("other error: ") + e.what();
  }
}

// The same, written to `into` when the request ends, for a request raced
// against a timer (whose result the race drops when the timer wins).
asio::awaitable<void> record(HttpClient& client, Request request, std::string& into) {
  std::string outcome = co_await outcome_of(client, std::move(request));
  into = std::move(outcome);
}

// When the request is cancelled: in the same step of the loop that starts
// it (before it has run at all), when a timer of 0 ms fires (as soon as the
// loop comes round), or when one of 50 ms fires (well into its wait).
enum class When { BeforeItRuns, AtOnce, WhileWaiting };
constexpr When EVERY_MOMENT[] = {When::BeforeItRuns, When::AtOnce, When::WhileWaiting};

const char* name_of(When when) {
  switch (when) {
    case When::BeforeItRuns:
      return "before it runs";
    case When::AtOnce:
      return "at once";
    case When::WhileWaiting:
      return "while waiting";
  }
  return "";
}

asio::awaitable<std::string> cancel_it(HttpClient& client, Request request, When when) {
  std::string outcome = "still running";
  const auto executor = co_await asio::this_coro::executor;
  if (when == When::BeforeItRuns) {
    asio::cancellation_signal cancel;
    asio::steady_timer ended(executor, asio::steady_timer::time_point::max());
    asio::co_spawn(executor, record(client, std::move(request), outcome),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.cancel(); }));
    cancel.emit(asio::cancellation_type::terminal);
    [[maybe_unused]] const auto [waited] = co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return outcome;
  }
  // Raced against a timer, which wins and so cancels the request.
  asio::steady_timer timer(executor, when == When::AtOnce ? 0ms : 50ms);
  const auto winner = co_await (record(client, std::move(request), outcome) || timer.async_wait(asio::use_awaitable));
  if (winner.index() != 1) {
    outcome = "ended before it was cancelled: " + outcome;
  }
  co_return outcome;
}

TEST(Cancel, ACancelledRequestThrowsCancelledAndClosesItsConnection) {
  for (const When when : EVERY_MOMENT) {
    SCOPED_TRACE(name_of(when));
    TestHttpServer server;
    server.route("/stall", Reply::stall());
    server.route("/quick", Reply::status_only(204));
    std::string stalled;
    std::string next;
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      HttpClient client(executor);
      const std::string cancelled = co_await cancel_it(client, get(server.url("/stall"), 30.0), when);
      stalled = cancelled;
      // The client goes on as before.
      const std::string quick = co_await outcome_of(client, get(server.url("/quick")));
      next = quick;
    });
    EXPECT_EQ(stalled, "cancelled");
    EXPECT_EQ(next, "204");
    EXPECT_TRUE(testing::wait_until([&] { return server.open_connections() == 0; }));
  }
}

TEST(Cancel, AStopThroughRunBlockingThrowsCancelled) {
  TestHttpServer server;
  server.route("/", Reply::stall());
  std::stop_source stop;
  std::string outcome;
  std::thread caller([&] {
    try {
      const Response response = fetch_blocking(get(server.url(), 30.0), {}, stop.get_token());
      outcome = "answered " + std::to_string(response.status);
    } catch (const async::Cancelled&) {
      outcome = "cancelled";
    } catch (const std::exception& e) {
      outcome = error_text(e);
    }
  });
  EXPECT_TRUE(server.wait_for_requests(1));
  stop.request_stop();
  caller.join();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(testing::wait_until([&] { return server.open_connections() == 0; }));
}

TEST(Cancel, AWaiterForAFullConnectionLimitLeavesWithoutAPermit) {
  for (const When when : EVERY_MOMENT) {
    SCOPED_TRACE(name_of(when));
    TestHttpServer server;
    server.route("/stall", Reply::stall());
    server.route("/quick", Reply::status_only(204));
    std::string holder = "still running";
    std::string waiter;
    std::string later;
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      ClientOptions options;
      options.connector.limit = 1;
      HttpClient client(executor, options);
      // The only permit goes to a request that the server never answers.
      asio::cancellation_signal stop_holder;
      asio::steady_timer holder_done(executor, asio::steady_timer::time_point::max());
      asio::co_spawn(
          executor, record(client, get(server.url("/stall"), 30.0), holder),
          asio::bind_cancellation_slot(stop_holder.slot(), [&](std::exception_ptr) { holder_done.cancel(); }));
      const std::string cancelled = co_await cancel_it(client, get(server.url("/quick"), 30.0), when);
      waiter = cancelled;
      // The waiter ended while the holder still held the permit.
      EXPECT_EQ(holder, "still running");
      stop_holder.emit(asio::cancellation_type::terminal);
      [[maybe_unused]] const auto [waited] = co_await holder_done.async_wait(asio::as_tuple(asio::use_awaitable));
      // The permit is free again: the cancelled waiter took none.
      const std::string quick = co_await outcome_of(client, get(server.url("/quick"), 5.0));
      later = quick;
    });
    EXPECT_EQ(waiter, "cancelled");
    EXPECT_EQ(holder, "cancelled");
    EXPECT_EQ(later, "204");
    EXPECT_EQ(server.requests("/quick"), 1);
  }
}

#ifndef _WIN32
TEST(Cancel, ASlowNameLookupIsGivenUp) {
  arm_slow_lookups();
  // Through a cancelled coroutine, at once and while the lookup runs.
  for (const When when : EVERY_MOMENT) {
    SCOPED_TRACE(name_of(when));
    std::string outcome;
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      HttpClient client(executor);
      const std::string cancelled = co_await cancel_it(client, get("http://slow.test/", 30.0), when);
      outcome = cancelled;
    });
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_FALSE(slow_lookup_ended());  // the request ended while its lookup still ran
  }

  // Through run_blocking's stop, once the lookup is known to be running.
  const int started = slow_lookups_started();
  std::stop_source stop;
  std::string outcome;
  std::thread caller([&] {
    try {
      const Response response = fetch_blocking(get("http://slow.test:8080/", 30.0), {}, stop.get_token());
      outcome = "answered " + std::to_string(response.status);
    } catch (const async::Cancelled&) {
      outcome = "cancelled";
    } catch (const std::exception& e) {
      outcome = error_text(e);
    }
  });
  EXPECT_TRUE(wait_for_slow_lookups(started + 1));
  stop.request_stop();
  caller.join();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_FALSE(slow_lookup_ended());
  release_slow_lookups();
}
#endif  // !_WIN32

}  // namespace
}  // namespace brisvane::net::test
