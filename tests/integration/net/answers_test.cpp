// Answers that bend the rules, read by the client from a connection the
// server keeps open: interim heads past the cap, statuses below 100, and
// reason phrases with control characters, directly and from a proxy.

#include "integration/net/client_support.h"
#include "net/http_client.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net::test {
namespace {

namespace asio = boost::asio;
using testing::Reply;
using testing::TestHttpServer;

std::string interim_heads(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  }
  return out;
}

std::string outcome_text(const Outcome<Response>& outcome) {
  return outcome.ok() ? std::to_string(outcome->status) + " " + outcome->body : outcome.failure().text();
}

TEST(Answers, AHeadThatEndsTheReadingAlsoEndsTheConnection) {
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string bytes;
    std::string first;
    int connections;  // for the first request and the one after it
  };
  const std::vector<Case> cases{
      // The control: the connection stays and the next request takes it.
      {"interim heads up to the cap", interim_heads(8) + final_answer, "200 ok", 1},
      {"more interim heads than the cap", interim_heads(9) + final_answer,
       "ProtocolError: слишком много промежуточных ответов: 127.0.0.1", 2},
      {"a status below 100", "HTTP/1.1 042 Odd\r\nContent-Length: 2\r\n\r\nok",
       "ProtocolError: ответ не по протоколу HTTP от 127.0.0.1 (код ответа 42)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    // The server goes on reading requests after these bytes, so a client
    // that kept the connection would send the next request on it.
    server.route("/odd", Reply::raw_kept(c.bytes));
    server.route("/after", Reply::text("fine"));
    std::string first;
    std::string after;
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      HttpClient client(executor);
      const Outcome<Response> odd = co_await client.try_fetch(get(server.url("/odd")));
      first = outcome_text(odd);
      const Outcome<Response> next = co_await client.try_fetch(get(server.url("/after")));
      after = outcome_text(next);
    });
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(after, "200 fine");
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(Answers, ReasonPhrasesArriveEscaped) {
  TestHttpServer server;
  server.route("/", Reply::raw("HTTP/1.1 403 No\xc2\x9b"
                               "2J\x9b Entry\tHere\r\nContent-Length: 0\r\n\r\n"));
  const Response response = fetch_blocking(get(server.url()));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.reason, "No\\u009b2J\xef\xbf\xbd Entry\\tHere");
  EXPECT_EQ(failure_of([&] { response.raise_for_status(); }),
            "HttpStatusError: 403 No\\u009b2J\xef\xbf\xbd Entry\\tHere");

  // The same from a proxy that refuses a tunnel: the server stands in for it.
  TestHttpServer proxy;
  proxy.fallback([](const testing::ReceivedRequest&) {
    return Reply::raw(
        "HTTP/1.1 407 Who\xc2\x85"
        "Are You\r\nContent-Length: 0\r\n\r\n");
  });
  Request request = get("https://example.org/");
  request.proxy = proxy.url();
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(request); }),
            "ProxyError: прокси отказал в CONNECT: 407 Who\\u0085Are You");
  EXPECT_EQ(proxy.received().at(0).method, "CONNECT");
}

}  // namespace
}  // namespace brisvane::net::test
