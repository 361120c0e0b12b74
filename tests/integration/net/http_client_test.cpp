// The HTTP client against the loopback server, directly: exchanges, body
// framings, redirects, time limits, failures and charsets.

#include "net/http_client.h"
#include "integration/net/client_support.h"
#include "support/http_server.h"
#include "support/os_files.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brisvane::net::test {
namespace {

using testing::Framing;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestHttpServer;

// Binding to the array keeps its full length N, which counts the closing NUL, hence N - 1. A
// string built from a plain pointer would stop at the first zero byte: the binary junk in
// BrokenPeersGiveTheirFailureKinds would shrink to its first three bytes.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);  // NUL bytes included
}

// A port that nothing listens on: bound by the system, then released.
std::uint16_t dead_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The number has to be read while the acceptor is
  // open, because its destructor closes the socket on return.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpClient, GetSendsClientAndRequestHeadersAndReturnsTheAnswer) {
  TestHttpServer server;
  Reply reply = Reply::text("привет", "text/plain; charset=utf-8", 201);
  reply.headers.emplace_back("X-Answer", "42");
  server.route("/hello", reply);

  // X-Client is set both on the client and on the request, User-Agent only on the client: the
  // request's value must replace the client's, and a client header that nobody overrides must
  // still go out.
  ClientOptions options;
  options.headers = {{"User-Agent", "brisvane-test/1"}, {"X-Client", "yes"}};
  Request request = get(server.url("/hello?x=1"));
  request.headers = {{"X-Client", "overridden"}};
  const Response response = fetch_blocking(request, options);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  // Asked for in lower case although the server sent "X-Answer": header names are matched without
  // regard to case.
  EXPECT_EQ(response.header("x-answer"), "42");
  EXPECT_EQ(response.text(), "привет");
  EXPECT_EQ(response.url, server.url("/hello?x=1"));

  const std::vector<ReceivedRequest> seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?x=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "brisvane-test/1");
  EXPECT_EQ(seen[0].header("X-Client"), "overridden");
  // The server listens on a port the system gave it, so Host has to carry the port as well as the
  // address.
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The test sets no Accept-Encoding. The client adds it by itself, asking for a body with no
  // compression.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
}

TEST(HttpClient, PostSendsItsBodyAndHeaders) {
  TestHttpServer server;
  // The body is pasted into the JSON as it is, so the payload must have no quotes or backslashes.
  server.route("/reg", [](const ReceivedRequest& r) { return Reply::json("{\"echo\": \"" + r.body + "\"}"); });
  Request request = get(server.url("/reg"));
  request.method = "POST";
  request.body = "payload";
  request.headers = {{"Content-Type", "application/json"}};
  const Response response = fetch_blocking(request);

  EXPECT_EQ(response.body, "{\"echo\": \"payload\"}");
  const ReceivedRequest seen = server.received().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The length is worked out by the client from the body: "payload" is 7 bytes.
  EXPECT_EQ(seen.header("Content-Length"), "7");
}

TEST(HttpClient, ReadsEveryBodyFraming) {
  // In chunks of 7000 this makes 21 full chunks and a last one of 3000, so the client has to join
  // many pieces and cope with a shorter final one.
  const std::string body(150'000, 'b');
  struct Case {
    const char* name;
    Framing framing;
    std::size_t chunk_bytes;
  };
  for (const Case& c : {Case{"content-length", Framing::ContentLength, 0}, Case{"chunked", Framing::Chunked, 7000},
                        Case{"one-byte chunks", Framing::Chunked, 1}, Case{"until close", Framing::UntilClose, 0}}) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    // A chunk size of 1 also selects the short body: "abc" arrives as three chunks instead of
    // 150,000. The expectation below makes the same choice and has to change together with this
    // line.
    Reply reply = Reply::text(c.chunk_bytes == 1 ? "abc" : body);
    reply.framing = c.framing;
    reply.chunk_bytes = c.chunk_bytes;
    server.route("/b", reply);
    EXPECT_EQ(fetch_blocking(get(server.url("/b"))).body, c.chunk_bytes == 1 ? "abc" : body);
  }
}

TEST(HttpClient, AnErrorStatusIsAnAnswerUntilRaised) {
  TestHttpServer server;  // no routes: 404 for everything
  const Response response = fetch_blocking(get(server.url("/missing")));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(failure_of([&] { response.raise_for_status(); }), "HttpStatusError: 404 Not Found");
}

TEST(HttpClient, FollowsRedirectsAbsoluteAndRelative) {
  TestHttpServer server;
  // Resolved against /a/start: the last segment is dropped, ".." climbs from /a/ to the root, and
  // the result is /b/next with its query kept. The second hop gives a whole URL and another
  // status, 301.
  server.route("/a/start", Reply::redirect("../b/next?step=2"));
  server.route("/b/next", Reply::redirect(server.url("/final"), 301));
  server.route("/final", Reply::text("arrived"));

  const Response response = fetch_blocking(get(server.url("/a/start")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "arrived");
  EXPECT_EQ(response.url, server.url("/final"));
  // Index 1 is the second request, the one made from the relative Location.
  EXPECT_EQ(server.received().at(1).target, "/b/next?step=2");
}

TEST(HttpClient, KeepsARedirectWhenAskedTo) {
  TestHttpServer server;
  server.route("/start", Reply::redirect("/final"));
  Request request = get(server.url("/start"));
  // No route exists for /final, so a client that followed the redirect would return a 404 and the
  // server would count two requests.
  request.redirects = Redirects::Keep;
  const Response response = fetch_blocking(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("Location"), "/final");
  EXPECT_EQ(server.requests(), 1);
}

TEST(HttpClient, A303AfterPostBecomesAGetWithoutBody) {
  TestHttpServer server;
  server.route("/form", Reply::redirect("/done", 303));
  // The answer spells out what arrived as method, colon, body. "GET:" with nothing after the colon
  // therefore proves both that the method changed and that "data" was dropped.
  server.route("/done", [](const ReceivedRequest& r) { return Reply::text(r.method + ":" + r.body); });
  Request request = get(server.url("/form"));
  request.method = "POST";
  request.body = "data";
  EXPECT_EQ(fetch_blocking(request).body, "GET:");
}

TEST(HttpClient, RedirectLoopsAndLongChainsEndInRedirectError) {
  TestHttpServer server;
  server.route("/ping", Reply::redirect("/pong"));
  server.route("/pong", Reply::redirect("/ping"));
  server.route("/1", Reply::redirect("/2"));
  server.route("/2", Reply::redirect("/3"));
  server.route("/3", Reply::text("end"));

  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(get(server.url("/ping"))); }),
            "RedirectError: слишком много перенаправлений (10): 127.0.0.1");
  // The first request plus the ten redirects that may be followed. The eleventh answer is one
  // redirect too many, and its target is not requested.
  EXPECT_EQ(server.requests(), 11);

  // From /1 to /3 takes two redirects. With a cap of 1 the redirect answered by /2 is refused;
  // with 2 the chain just fits, so the cap itself is still allowed.
  Request capped = get(server.url("/1"));
  capped.max_redirects = 1;
  // rfind with position 0 can match only at the start, so this checks the kind of failure and
  // leaves the message open.
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(capped); }).rfind("RedirectError: ", 0), 0u);
  capped.max_redirects = 2;
  EXPECT_EQ(fetch_blocking(capped).body, "end");
}

TEST(HttpClient, TimeLimitEndsSilentStallingAndTricklingPeers) {
  struct Case {
    const char* name;
    Reply reply;
    testing::OnAccept on_accept;
  };
  // The peers stall at different stages: before the request is read, before the answer begins, and
  // in the middle of the body. The last keeps sending data, so a limit that started anew with each
  // read would not catch it.
  const std::vector<Case> cases{
      {"accepts and never reads", Reply::text(""), testing::OnAccept::Silent},
      {"reads and never answers", Reply::stall(), testing::OnAccept::Serve},
      {"trickles an answer", Reply::trickle(std::string(100'000, 't'), std::chrono::milliseconds(20)),
       testing::OnAccept::Serve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.on_accept(c.on_accept);
    server.route("/", c.reply);
    EXPECT_EQ(failure_of([&] { (void)fetch_blocking(get(server.url("/"), 0.3)); }),
              "TimeoutError: время ожидания истекло (0.3 с): 127.0.0.1");
  }
}

TEST(HttpClient, BrokenPeersGiveTheirFailureKinds) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // kind and the start of the message
  };
  // A connection that ends early is a ConnectError, as with 5 bytes sent of the 100 declared.
  // Bytes that break the format are a ProtocolError, as with the chunk size "zz", which is not
  // hexadecimal.
  const std::vector<Case> cases{
      {"reset", Reply::reset(), "ConnectError: соединение сброшено: 127.0.0.1"},
      {"closed without answer", Reply::close(), "ConnectError: соединение закрыто до конца ответа: 127.0.0.1"},
      {"binary junk", Reply::raw(bytes("\x16\x03\x01\x00\xff\xfe junk\r\n\r\n")),
       "ProtocolError: ответ не по протоколу HTTP от 127.0.0.1"},
      {"body cut short", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"),
       "ConnectError: соединение закрыто до конца ответа: 127.0.0.1"},
      {"bad chunk", Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       "ProtocolError: ответ не по протоколу HTTP от 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view makes this compare characters; two plain char pointers would be compared by
    // address.
    if (c.name == std::string_view("reset") && testing::under_wine()) {
      // Under wine a reset peer reads as an end of stream (checked against a
      // Linux peer too), so the client can only say "closed".
      continue;
    }
    TestHttpServer server;
    server.route("/", c.reply);
    const std::string failure = failure_of([&] { (void)fetch_blocking(get(server.url("/"))); });
    // Only the start is compared, since a protocol failure may go on with details after the
    // address. The whole text is printed when the check fails.
    EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected) << failure;
  }
}

TEST(HttpClient, UnreachableAndMalformedTargetsFailWithoutWaiting) {
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port());
  struct Case {
    std::string url;
    std::string expected;
  };
  // The refused connection names its port as well as the address. Names under .invalid are
  // reserved and do not resolve, and 99999 is above the highest port, 65535. A request that waited
  // out its 10 seconds would show as a TimeoutError instead.
  const std::vector<Case> cases{
      {"http://" + dead + "/", "ConnectError: соединение отклонено: " + dead},
      {"http://nonexistent.invalid/", "ConnectError: не найден адрес узла: nonexistent.invalid"},
      {"not a url", "InvalidUrlError: не адрес URL: «not a url»"},
      {"ftp://example.org/file", "InvalidUrlError: неподдерживаемая схема «ftp»: «ftp://example.org/file»"},
      {"http:///path", "InvalidUrlError: в URL нет имени узла: «http:///path»"},
      {"http://host:99999/", "InvalidUrlError: неверный порт в URL: «http://host:99999/»"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure_of([&] { (void)fetch_blocking(get(c.url, 10.0)); }), c.expected);
  }
}

TEST(HttpClient, BodyLimitIsEnforcedWhileReading) {
  TestHttpServer server;
  // A declared length above the limit fails before any body byte is read:
  // the connection closes after the head, so reading on would fail otherwise.
  server.route("/declared", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n"));
  server.route("/endless", Reply::endless(Framing::UntilClose));
  server.route("/chunked", Reply::endless(Framing::Chunked));
  Reply exact = Reply::text(std::string(1000, 'e'));
  server.route("/exact", exact);

  // The two endless bodies declare no total length, so the limit can only be noticed by counting
  // what has arrived.
  for (const char* path : {"/declared", "/endless", "/chunked"}) {
    SCOPED_TRACE(path);
    Request request = get(server.url(path));
    request.max_body_bytes = 100'000;
    EXPECT_EQ(failure_of([&] { (void)fetch_blocking(request); }),
              "BodyTooLargeError: ответ больше 100000 байт: 127.0.0.1");
  }
  // A body of exactly the limit is accepted: 1000 bytes against a limit of 1000.
  Request request = get(server.url("/exact"));
  request.max_body_bytes = 1000;
  EXPECT_EQ(fetch_blocking(request).body.size(), 1000u);
}

TEST(HttpClient, ABodyIsKeptCountedOrSkippedAsTheRequestAsks) {
  TestHttpServer server;
  const std::string body(150'000, 'b');
  Reply chunked = Reply::text(body);
  chunked.framing = Framing::Chunked;
  chunked.chunk_bytes = 7000;
  Reply until_close = Reply::text(body);
  until_close.framing = Framing::UntilClose;
  server.route("/length", Reply::text(body));
  server.route("/chunked", chunked);
  server.route("/until-close", until_close);
  server.route("/endless", Reply::endless(Framing::UntilClose));
  server.route("/endless-chunked", Reply::endless(Framing::Chunked));
  struct Case {
    const char* path;
    AnswerBody answer;
    std::string failure;  // "" for an answer
    // Compared with the size of the body handed back, while `read` is compared with body_bytes,
    // what the client counted. Count separates the two: 0 kept, 150,000 read. Neither is looked at
    // when a failure is expected.
    std::size_t kept;
    std::size_t read;
  };
  const std::string too_large = "BodyTooLargeError: ответ больше 200000 байт: 127.0.0.1";
  const std::vector<Case> cases = {
      {"/length", AnswerBody::Keep, "", body.size(), body.size()},
      {"/chunked", AnswerBody::Keep, "", body.size(), body.size()},
      {"/length", AnswerBody::Count, "", 0, body.size()},
      {"/chunked", AnswerBody::Count, "", 0, body.size()},
      {"/until-close", AnswerBody::Count, "", 0, body.size()},
      {"/endless", AnswerBody::Count, too_large, 0, 0},
      {"/endless-chunked", AnswerBody::Count, too_large, 0, 0},
      {"/length", AnswerBody::Skip, "", 0, 0},
      {"/endless-chunked", AnswerBody::Skip, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(static_cast<int>(c.answer)));
    Request request = get(server.url(c.path));
    // Above the 150,000 bytes of the finite bodies, so only the endless ones can exceed it. A
    // skipped endless body still succeeds, because none of it is counted against the limit.
    request.max_body_bytes = 200'000;
    request.answer_body = c.answer;
    Response response;
    EXPECT_EQ(failure_of([&] { response = fetch_blocking(request); }), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body.size(), c.kept);
      EXPECT_EQ(response.body_bytes, c.read);
    }
  }
}

TEST(HttpClient, AKeptBodyTakesNoMoreMemoryThanItsLimit) {
  TestHttpServer server;
  const std::size_t limit = 100'000;
  // Neither framing announces the total length, so the buffer has to grow as data comes in. Plain
  // doubling could overshoot, for example from 65,536 to 131,072 for these 100,000 bytes; the
  // capacity check below rules that out.
  for (const Framing framing : {Framing::Chunked, Framing::UntilClose}) {
    Reply reply = Reply::text(std::string(limit, 'k'));
    reply.framing = framing;
    reply.chunk_bytes = 7000;
    server.route("/b", reply);
    Request request = get(server.url("/b"));
    request.max_body_bytes = limit;
    const Response response = fetch_blocking(request);
    EXPECT_EQ(response.body.size(), limit);
    EXPECT_LE(response.body.capacity(), limit + 1);
  }
}

TEST(HttpClient, ACountedBodyLeavesItsConnectionForTheNextRequestASkippedOneDoesNot) {
  for (const AnswerBody answer : {AnswerBody::Count, AnswerBody::Skip}) {
    SCOPED_TRACE(static_cast<int>(answer));
    TestHttpServer server;
    server.route("/b", Reply::text(std::string(100'000, 'c')));
    run_loop([&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<void> {
      // Both requests go through one client, one after the other, so the second can take over the
      // connection of the first.
      HttpClient client(executor);
      for (int i = 0; i < 2; ++i) {
        Request request = get(server.url("/b"));
        request.answer_body = answer;
        Outcome<Response> outcome = co_await client.try_fetch(std::move(request));
        // An ASSERT macro cannot be used here: it leaves with a plain return, which a coroutine
        // does not allow.
        EXPECT_TRUE(outcome.ok());
      }
      client.close();
    });
    // Counting reads the body to its end, so the connection stands ready for another answer.
    // Skipping leaves body bytes unread, which would be taken for the start of the next answer, so
    // a second connection is opened.
    EXPECT_EQ(server.connections(), answer == AnswerBody::Count ? 1 : 2);
  }
}

TEST(HttpClient, TextHonoursTheDeclaredCharset) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // Each undecodable byte becomes its own U+FFFD (EF BF BD in UTF-8): FF FE gives two of them, and
  // the valid text around them survives. The KOI8-R case also covers a charset name in quotes and
  // capitals.
  const std::vector<Case> cases{
      {"windows-1251", "text/plain; charset=windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
      {"koi8-r quoted", "text/plain; charset=\"KOI8-R\"", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"utf-8 with bad bytes", "text/plain; charset=utf-8", "ok\xff\xfe!", "ok\xef\xbf\xbd\xef\xbf\xbd!"},
      {"unknown charset falls back to utf-8", "text/plain; charset=x-martian", "\xd0\xaf\xff", "\xd0\xaf\xef\xbf\xbd"},
      {"no charset is utf-8", "application/octet-stream", "\xd0\xaf", "\xd0\xaf"},
  };
  TestHttpServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    server.route("/" + std::to_string(i), Reply::text(cases[i].bytes, cases[i].content_type));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Response response = fetch_blocking(get(server.url("/" + std::to_string(i))));
    // The body keeps the bytes as they were sent; only text() converts them. In windows-1251 the
    // word is 6 bytes, in the UTF-8 that text() returns it is 12.
    EXPECT_EQ(response.body, cases[i].bytes);
    EXPECT_EQ(response.text(), cases[i].text);
  }
}

}  // namespace
}  // namespace brisvane::net::test
