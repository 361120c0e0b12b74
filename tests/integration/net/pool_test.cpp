// One client across many requests: the connection limit, reuse and no-reuse,
// bodies in pieces, and what happens to requests in flight when the client
// is closed or destroyed.

#include "net/http_client.h"
#include "integration/net/client_support.h"
#include "support/http_proxy.h"
#include "support/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::net::test {
namespace {

namespace asio = boost::asio;
using testing::Framing;
using testing::Reply;
using testing::TestHttpServer;
using testing::TestProxy;

// Exercises one HttpClient over several requests and counts connections on the server side to see
// what the pool did. The client works on an event loop, so most tests run a coroutine through
// run_loop, which blocks until it ends; results leave through variables captured by reference.
// fetch_together starts requests side by side to make them compete for connections, while
// interrupted runs the loop on a second thread so that the test can act while a request is in
// flight.
ClientOptions with_connector(std::size_t limit, ConnectionReuse reuse) {
  ClientOptions options;
  options.connector.limit = limit;
  options.connector.reuse = reuse;
  return options;
}

// Starts `count` requests at once on one client and waits for all of them.
std::vector<std::string> fetch_together(const ClientOptions& options, const std::vector<Request>& requests) {
  // Sized up front and indexed by request, so outcomes keep the order of the requests whichever
  // ends first.
  std::vector<std::string> outcomes(requests.size());
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    HttpClient client(executor, options);
    auto remaining = std::make_shared<int>(static_cast<int>(requests.size()));
    // Used as a signal rather than a clock: it never expires by itself, and the last request to
    // finish cancels it. requests therefore has to hold at least one entry, or nothing would end
    // the wait.
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // i is copied because the loop moves on before the coroutine uses it. The rest is captured
      // by reference and stays alive because this coroutine remains suspended on the timer until
      // all of them finish.
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            // Failures become text here, since an exception leaving a detached coroutine would
            // escape from the event loop.
            try {
              const Response response = co_await client.fetch(requests[i]);
              outcomes[i] = std::to_string(response.status);
            } catch (const std::exception& e) {
              outcomes[i] = error_text(e);
            }
            // A plain int is enough: a single thread runs the loop, so two decrements cannot
            // overlap.
            if (--*remaining == 0) {
              all_done.cancel();
            }
          },
          asio::detached);
    }
    // Cancelling completes the wait with an error; as_tuple returns it as a value instead of
    // throwing it.
    auto [waited] = co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  });
  return outcomes;
}

TEST(Pool, TheLimitCapsSimultaneousConnections) {
  TestHttpServer server;
  Reply slow = Reply::status_only(204);
  // The delay keeps each connection busy long enough for the others to overlap with it; instant
  // answers might never reach the limit.
  slow.delay = std::chrono::milliseconds(100);
  server.route("/", slow);

  const std::vector<Request> requests(6, get(server.url()));
  const auto outcomes = fetch_together(with_connector(2, ConnectionReuse::CloseEach), requests);
  EXPECT_EQ(outcomes, std::vector<std::string>(6, "204"));
  // With CloseEach, six requests take six connections. A peak of exactly 2 shows that the limit is
  // both reached and respected.
  EXPECT_EQ(server.connections(), 6);
  EXPECT_EQ(server.peak_connections(), 2);
}

TEST(Pool, WaitingForAConnectionCountsTowardTheTimeLimit) {
  TestHttpServer server;
  server.route("/stall", Reply::stall());
  server.route("/quick", Reply::status_only(204));
  // The only permit is held by a stalled request, so the quick one never
  // gets a connection within its own limit.
  const auto outcomes = fetch_together(with_connector(1, ConnectionReuse::Keep),
                                       {get(server.url("/stall"), 1.0), get(server.url("/quick"), 0.3)});
  // Each request reports its own limit: the quick one gives up after 0.3 s while the stalled one
  // still holds the connection until its full second is over.
  EXPECT_EQ(outcomes[0], "TimeoutError: время ожидания истекло (1 с): 127.0.0.1");
  EXPECT_EQ(outcomes[1], "TimeoutError: время ожидания истекло (0.3 с): 127.0.0.1");
  // The quick request ended while waiting, so the server never saw it.
  EXPECT_EQ(server.requests("/quick"), 0);
}

TEST(Pool, KeptConnectionsAreReusedAndClosedOnesAreNot) {
  struct Case {
    const char* name;
    ConnectionReuse reuse;
    int connections;
  };
  for (const Case& c : {Case{"keep", ConnectionReuse::Keep, 1}, Case{"close each", ConnectionReuse::CloseEach, 3}}) {
    SCOPED_TRACE(c.name);
    TestHttpServer plain;
    plain.route("/", Reply::text("plain"));
    TestHttpServer secure({.transport = testing::Transport::Tls});
    secure.route("/", Reply::text("secure"));
    TestHttpServer behind_proxy;
    behind_proxy.route("/", Reply::text("proxied"));
    TestProxy proxy;
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      // The limit of 100 is far above what is used here, so only the reuse setting decides the
      // counts.
      ClientOptions options = trusting_test_ca(with_connector(100, c.reuse));
      HttpClient client(executor, options);
      // Requests run one after another, so a kept connection is idle again by the time its peer is
      // asked next: three rounds take one connection with Keep and three with CloseEach.
      for (int i = 0; i < 3; ++i) {
        const Response direct = co_await client.fetch(get(plain.url()));
        const Response secured = co_await client.fetch(get(secure.url_for("localhost")));
        Request request = get(behind_proxy.url());
        request.proxy = proxy.url();
        const Response proxied = co_await client.fetch(request);
        EXPECT_EQ(direct.body, "plain");
        EXPECT_EQ(secured.body, "secure");
        EXPECT_EQ(proxied.body, "proxied");
      }
    });
    EXPECT_EQ(plain.connections(), c.connections);
    EXPECT_EQ(secure.connections(), c.connections);
    // Counted at the proxy, as that is where the client's own connection ends.
    EXPECT_EQ(proxy.connections(), c.connections);
    // The client announces "close" only when it will not reuse the connection; with Keep it sends
    // no Connection header, as HTTP/1.1 connections persist by default.
    EXPECT_EQ(plain.received().at(0).header("Connection"),
              c.reuse == ConnectionReuse::CloseEach ? std::optional<std::string>("close") : std::nullopt);
  }
}

TEST(Pool, AnIdleConnectionClosedByTheServerIsReplacedUnseen) {
  TestHttpServer server;
  // Looks reusable (HTTP/1.1, a length, no "close"), but the server hangs up.
  server.route("/", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    HttpClient client(executor);
    for (int i = 0; i < 3; ++i) {
      // From the second round on, the connection left by the previous fetch is already dead; the
      // caller has to get a normal answer, not a connection error.
      const Response response = co_await client.fetch(get(server.url()));
      EXPECT_EQ(response.body, "ok");
    }
  });
  EXPECT_EQ(server.connections(), 3);
}

TEST(Pool, BodiesInPiecesOfAtMost64KiB) {
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The pattern repeats every 251 bytes, which does not divide 64 KiB, so pieces delivered in
    // the wrong order would not match. For example, i = 35 gives 245 and i = 36 wraps from 252 to
    // 1.
    body[i] = static_cast<char>(i * 7 % 251);
  }
  TestHttpServer server;
  for (Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::UntilClose}) {
    Reply reply = Reply::text(body, "application/octet-stream");
    reply.framing = framing;
    // Larger than a piece, so a single chunk has to be split before it reaches the sink.
    reply.chunk_bytes = 100'000;
    server.route("/" + std::to_string(static_cast<int>(framing)), reply);
  }
  for (Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::UntilClose}) {
    SCOPED_TRACE(static_cast<int>(framing));
    std::string joined;
    std::size_t largest = 0;
    // Optional because it is filled inside the coroutine and read after the loop has ended.
    std::optional<Response> response;
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      HttpClient client(executor);
      response = co_await client.fetch_streamed(get(server.url("/" + std::to_string(static_cast<int>(framing)))),
                                                [&](std::string_view piece) {
                                                  largest = std::max(largest, piece.size());
                                                  joined.append(piece);
                                                  return true;
                                                });
    });
    EXPECT_EQ(joined, body);
    EXPECT_LE(largest, BODY_PIECE_BYTES);
    // Bytes given to the sink are not collected in the response as well.
    EXPECT_TRUE(response->body.empty());
  }
}

TEST(Pool, ASinkStopsAnEndlessBodyAndTheClientGoesOn) {
  TestHttpServer server;
  server.route("/speed", Reply::endless(Framing::UntilClose));
  server.route("/after", Reply::text("fine"));
  std::size_t received = 0;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    HttpClient client(executor);
    const Response response = co_await client.fetch_streamed(get(server.url("/speed")), [&](std::string_view piece) {
      received += piece.size();
      // Returning false stops the transfer; this happens on the first piece that brings the total
      // to 200,000 or more.
      return received < 200'000;
    });
    // Stopping by choice is not a failure: the fetch returns the response normally.
    EXPECT_EQ(response.status, 200);
    const Response after = co_await client.fetch(get(server.url("/after")));
    EXPECT_EQ(after.body, "fine");
  });
  EXPECT_GE(received, 200'000u);
  EXPECT_EQ(server.connections(), 2);  // the stopped connection is not reused
}

TEST(Pool, TheTimeLimitEndsAStreamThatNeverStops) {
  TestHttpServer server;
  server.route("/speed", Reply::endless(Framing::Chunked));
  std::string failure;
  std::size_t received = 0;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    HttpClient client(executor);
    Request request = get(server.url("/speed"), 0.3);
    // Raised to 2^50 bytes so that the time limit, not the body limit, ends the stream. The shift
    // starts from a size_t because a plain int would overflow.
    request.max_body_bytes = std::size_t{1} << 50;
    try {
      const Response ended = co_await client.fetch_streamed(request, [&](std::string_view piece) {
        received += piece.size();
        return true;
      });
      ADD_FAILURE() << "an endless body ended: " << ended.status;
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
  });
  EXPECT_EQ(failure, "TimeoutError: время ожидания истекло (0.3 с): 127.0.0.1");
  // Data did flow, so the limit struck in the middle of the body and not while connecting.
  EXPECT_GT(received, 0u);
}

// A request to a stalling route runs on a loop thread; once the server has
// it, `interrupt` runs on the loop. The request must end at once with
// ConnectError, long before its own limit.
std::string interrupted(const std::function<void(std::unique_ptr<HttpClient>&)>& interrupt) {
  TestHttpServer server;
  server.route("/", Reply::stall());
  asio::io_context io(1);
  // Held by pointer so that interrupt can destroy it as well as close it. It is declared after io
  // and so is destroyed first.
  auto client = std::make_unique<HttpClient>(io.get_executor());
  std::string failure;
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(io, client->fetch(get(server.url(), 60.0)), [&](std::exception_ptr error, Response) {
    try {
      if (error) {
        std::rethrow_exception(error);
      }
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
  });
  std::thread loop([&] { io.run(); });
  // Waits until the server holds the request; interrupting earlier would test a fetch still
  // connecting.
  EXPECT_TRUE(server.wait_for_requests(1));
  // Posted rather than called, so that the client is touched only by the thread running the loop.
  asio::post(io, [&] { interrupt(client); });
  // run() returns once the fetch has ended and no work is left; joining also makes the write to
  // failure visible here.
  loop.join();
  return failure;
}

TEST(Pool, CloseOrDestructionEndsRequestsInFlight) {
  EXPECT_EQ(interrupted([](auto& client) { client->close(); }), "ConnectError: HTTP-клиент закрыт: 127.0.0.1");
  // Here the client is gone while its fetch is still suspended, and the caller still has to get
  // the same error as after close().
  EXPECT_EQ(interrupted([](auto& client) { client.reset(); }), "ConnectError: HTTP-клиент закрыт: 127.0.0.1");
}

TEST(Pool, AClosedClientRefusesNewRequests) {
  TestHttpServer server;
  std::string failure;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    HttpClient client(executor);
    client.close();
    try {
      const Response refused = co_await client.fetch(get(server.url()));
      ADD_FAILURE() << "a closed client fetched: " << refused.status;
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
  });
  EXPECT_EQ(failure, "ConnectError: HTTP-клиент закрыт: 127.0.0.1");
  // The refusal comes before any connection is opened.
  EXPECT_EQ(server.connections(), 0);
}

TEST(Pool, BlockingFetchRunsOnItsOwnLoop) {
  TestHttpServer server;
  server.route("/", Reply::text("blocking"));
  // From a thread that runs no loop at all, twice in a row.
  EXPECT_EQ(fetch_blocking(get(server.url())).body, "blocking");
  // The repeat shows that the first call left nothing behind that hinders another.
  EXPECT_EQ(fetch_blocking(get(server.url())).body, "blocking");
}

}  // namespace
}  // namespace brisvane::net::test
