// The node checks against loopback peers standing where a batch engine's
// local port and the outside services stand: a mixed port (HTTP proxy and
// SOCKS5 on one port), the connectivity checks, two geolocation services
// (the second over verified TLS), domestic sites with a certificate nobody
// trusts, a speed download and a STUN responder.
//
// Time: endpoints answer by a script that moves a fake clock by the time a
// request is meant to take, so latency and speed figures are exact and a
// 15-second hold is instant. Request limits are real; the cases that wait
// for one use a fraction of a second.

#include "scan/tester.h"
#include "async/cancelled.h"
#include "async/run_blocking.h"
#include "async/semaphore.h"
#include "links/parsers.h"
#include "scan/tester_rules.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/os_files.h"
#include "support/socks5_server.h"
#include "support/stun_responder.h"
#include "support/test_ca.h"
#include "support/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::tester {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Reply;
using testing::SocksBehaviour;
using testing::StunAnswer;
using testing::UdpRelay;

constexpr Seconds SHORT_LIMIT{0.3};  // for the cases that wait for a limit to run out
constexpr Seconds LONG_LIMIT{5.0};   // for the cases that must not
// For a case where one request waits for the limit to run out and another
// must get its answer within it (a TLS handshake through the test proxy
// on a busy machine, or under wine, can take most of a second).
constexpr Seconds MIXED_LIMIT{1.5};

// One answer of a scripted endpoint and how long the request takes on the fake clock.
struct Step {
  std::chrono::microseconds takes{0};
  Reply reply = Reply::status_only(204);
};

// The limit a table case runs with: short only where every reply stalls.
Seconds limit_for(const std::vector<Reply>& replies) {
  const auto stalls = [](const Reply& reply) { return reply.behaviour == testing::Behaviour::Stall; };
  if (std::none_of(replies.begin(), replies.end(), stalls)) {
    return LONG_LIMIT;
  }
  return std::all_of(replies.begin(), replies.end(), stalls) ? SHORT_LIMIT : MIXED_LIMIT;
}

Seconds limit_for(const std::vector<Step>& steps) {
  std::vector<Reply> replies;
  for (const Step& step : steps) {
    replies.push_back(step.reply);
  }
  return limit_for(replies);
}

Step ok(int ms, int status = 204) {
  return {std::chrono::milliseconds(ms), Reply::status_only(status)};
}
Step answer(Reply reply) {
  return {0ms, std::move(reply)};
}

// Answers requests by a script, one step each; requests past its end get the last step.
class Script {
 public:
  explicit Script(testing::FakeClock& clock, std::vector<Step> steps) : clock_(clock), steps_(std::move(steps)) {}

  void set(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    steps_ = std::move(steps);
    next_ = 0;
  }
  testing::Handler handler() {
    return [this](const testing::ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      const Step& step = steps_.at(std::min(next_++, steps_.size() - 1));
      clock_.advance(step.takes);
      return step.reply;
    };
  }

 private:
  testing::FakeClock& clock_;
  std::mutex mutex_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

const std::string GEO1_ANSWER = R"({"query": "203.0.113.7", "countryCode": "ru"})";
const std::string GEO2_ANSWER = R"({"ip": "198.51.100.2", "country": "nl"})";

// The world one node sees. Scripts come before the servers that call them
// and go after them.
struct Lab {
  Lab() {
    probes.route("/generate_204", health.handler());
    probes.route("/ports/generate_204", ports.handler());
    probes.route("/__down", download.handler());
    probes.route("/json/", Reply::json(GEO1_ANSWER));
    secure.route("/json", Reply::json(GEO2_ANSWER));
    sites.route("/portal", Reply::text("портал"));
    sites.route("/railway", Reply::text("дороги"));

    env.health_url = probes.url("/generate_204");
    env.ports_check_url = probes.url("/ports/generate_204");
    env.speed_url = probes.url("/__down?bytes={n}");
    env.meta_endpoints = {{probes.url("/json/?fields=query,countryCode"), "query", "countryCode"},
                          {secure.url("/json"), "ip", "country"}};
    env.local_sites = {{"RU", {sites.url("/portal"), sites.url("/railway")}}};
    env.stun_host = "127.0.0.1";
    env.stun_port = stun.port();
    env.ca_bundle = testing::test_ca_bundle();
  }

  testing::FakeClock clock;
  Script health{clock, {ok(0)}};
  Script ports{clock, {ok(0)}};
  Script download{clock, {answer(Reply::text(std::string(200'000, 'd')))}};
  testing::TestHttpServer probes;
  testing::TestHttpServer secure{testing::ServerOptions{.transport = testing::Transport::Tls}};
  testing::TestHttpServer sites{
      testing::ServerOptions{.transport = testing::Transport::Tls, .certificate = testing::Certificate::Untrusted}};
  testing::StunResponder stun;
  testing::MixedPort node;
  Environment env;
};

Node a_node() {
  std::vector<Node> nodes =
      parsers::parse_blob("trojan://secret@203.0.113.9:443?security=tls#Узел", "https://example.org/sub");
  return nodes.at(0);
}

// The run's client: the test CA for verified requests, no connection reused.
net::ClientOptions run_client(net::ConnectionReuse reuse) {
  net::ClientOptions options;
  options.connector.reuse = reuse;
  options.connector.tls = net::make_tls_context(testing::test_ca_bundle());
  return options;
}

template <typename T, typename Body>
asio::awaitable<T> with_client(Body body, net::ConnectionReuse reuse) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::HttpClient client(executor, run_client(reuse));
  T value = co_await body(client);
  client.close();
  co_return value;
}

// Runs body(client) to completion on a loop of its own; body returns the awaitable.
template <typename Body>
auto on_loop(Body body, net::ConnectionReuse reuse = net::ConnectionReuse::CloseEach) {
  using T = typename decltype(body(std::declval<net::HttpClient&>()))::value_type;
  return async::run_blocking(with_client<T>(std::move(body), reuse));
}

asio::awaitable<Result> check_with_slots(net::HttpClient& client, std::string proxy, Node node, TestOptions opts,
                                         const Environment& env, Clock& clock, const async::Semaphore** watched) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::Semaphore slots(executor, 2);
  if (watched != nullptr) {
    *watched = &slots;
  }
  Result result = co_await check(client, std::move(proxy), std::move(node), opts, slots, env, clock);
  co_return result;
}

Result run_check(Lab& lab, TestOptions opts, Clock* clock = nullptr, const async::Semaphore** watched = nullptr) {
  Clock& time = clock != nullptr ? *clock : lab.clock;
  return on_loop([&](net::HttpClient& client) {
    return check_with_slots(client, lab.node.url(), a_node(), opts, lab.env, time, watched);
  });
}

std::uint16_t dead_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(Latency, MedianOfTheSamplesOrTheLastRequestsError) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<double> median_ms;
    std::string error;
    int attempts = 3;
  };
  std::vector<Case> cases = {
      {"three answers", {ok(120), ok(80), ok(400, 200)}, 120.0, ""},
      {"two answers", {ok(100), answer(Reply::status_only(403)), ok(200)}, 150.0, ""},
      {"one answer", {answer(Reply::status_only(403)), ok(50), answer(Reply::close())}, 50.0, ""},
      {"all refused", {answer(Reply::status_only(403))}, std::nullopt, "health 403"},
      {"all time out", {answer(Reply::stall())}, std::nullopt, "TimeoutError"},
      {"the last one counts",
       {answer(Reply::status_only(403)), answer(Reply::status_only(403)), answer(Reply::stall())},
       std::nullopt,
       "TimeoutError"},
      {"a redirect is not followed", {answer(Reply::redirect("/generate_204"))}, std::nullopt, "health 302"},
      {"junk", {answer(Reply::raw("SSH-2.0-OpenSSH\r\n\r\n"))}, std::nullopt, "ProtocolError"},
      // Whatever a node answers is read to its end (counted, not kept).
      {"a long answer", {{40ms, Reply::text(std::string(1 << 20, 'x'))}}, 40.0, ""},
      {"no request at all", {ok(10)}, std::nullopt, "нет ответа", 0},
  };
  if (!testing::under_wine()) {  // its loopback takes longer than the limit to carry 8 MiB
    cases.push_back({"an answer past the client's limit", {answer(Reply::endless(testing::Framing::Chunked))},
                     std::nullopt, "BodyTooLargeError"});
  }
  Lab lab;
  for (const Case& c : cases) {
    lab.health.set(c.steps);
    const int before = lab.probes.requests("/generate_204");
    const Latency measured = on_loop([&](net::HttpClient& client) {
      return latency(client, lab.node.url(), c.attempts, limit_for(c.steps), lab.env, lab.clock);
    });
    EXPECT_EQ(measured.median_ms, c.median_ms) << c.name;
    EXPECT_EQ(measured.error, c.error) << c.name;
    // Every attempt is made, whatever the earlier ones gave.
    EXPECT_EQ(lab.probes.requests("/generate_204") - before, c.attempts) << c.name;
  }
  const std::vector<std::string> targets = lab.node.http().targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), lab.env.health_url);  // through the mixed port's HTTP side
}

TEST(Latency, AProxyThatRefusesOrIsGoneGivesTheClientsFailureKind) {
  Lab lab;
  lab.node.http().set_behaviour(testing::ProxyBehaviour::CloseAtOnce);
  const Latency closed = on_loop(
      [&](net::HttpClient& client) { return latency(client, lab.node.url(), 2, SHORT_LIMIT, lab.env, lab.clock); });
  EXPECT_EQ(closed.median_ms, std::nullopt);
  EXPECT_EQ(closed.error, "ProxyError");

  const std::string gone = "http://127.0.0.1:" + std::to_string(dead_port());
  const Latency refused =
      on_loop([&](net::HttpClient& client) { return latency(client, gone, 1, SHORT_LIMIT, lab.env, lab.clock); });
  EXPECT_EQ(refused.error, "ProxyError");
}

TEST(Meta, ServicesInOrderUntilOneGivesAnAddress) {
  struct Case {
    std::string name;
    Reply first;
    Reply second;
    Exit exit;
    bool second_asked;
  };
  const Exit from_first{"203.0.113.7", "RU"};
  const Exit from_second{"198.51.100.2", "NL"};
  const std::vector<Case> cases = {
      {"the first answers", Reply::json(GEO1_ANSWER), Reply::json(GEO2_ANSWER), from_first, false},
      {"an empty address", Reply::json(R"({"query": "", "countryCode": "RU"})"), Reply::json(GEO2_ANSWER), from_second,
       true},
      {"a status other than 200", Reply::json(GEO1_ANSWER, 201), Reply::json(GEO2_ANSWER), from_second, true},
      {"not JSON", Reply::text("<html>лимит</html>", "text/html"), Reply::json(GEO2_ANSWER), from_second, true},
      {"JSON of the wrong kind", Reply::json(R"(["203.0.113.7"])"), Reply::json(GEO2_ANSWER), from_second, true},
      {"a time-out", Reply::stall(), Reply::json(GEO2_ANSWER), from_second, true},
      {"a redirect is followed", Reply::redirect("/moved"), Reply::json(GEO2_ANSWER), from_first, false},
      {"both fail", Reply::status_only(500), Reply::text("{", "application/json"), Exit{}, true},
      {"the second's address without a country", Reply::reset(), Reply::json(R"({"ip": "198.51.100.2"})"),
       Exit{"198.51.100.2", ""}, true},
      {"an address that is no IP literal", Reply::json(R"({"query": ")" + std::string(32000, 'A') + R"("})"),
       Reply::json(GEO2_ANSWER), from_second, true},
      {"a country that is no two-letter code",
       Reply::json(R"({"query": "203.0.113.7", "countryCode": ")" + std::string(1000, 'R') + R"("})"),
       Reply::json(GEO2_ANSWER), Exit{"203.0.113.7", ""}, false},
      {"an answer longer than any geolocation answer",
       Reply::json(R"({"query": "203.0.113.7", "countryCode": ")" + std::string(32000, 'R') + R"("})"),
       Reply::json(GEO2_ANSWER), from_second, true},
  };
  Lab lab;
  lab.probes.route("/moved", Reply::json(GEO1_ANSWER));
  for (const Case& c : cases) {
    lab.probes.route("/json/", c.first);
    lab.secure.route("/json", c.second);
    const int before = lab.secure.requests("/json");
    const Exit exit = on_loop([&](net::HttpClient& client) {
      return meta(client, lab.node.url(), limit_for({c.first, c.second}), lab.env);
    });
    EXPECT_EQ(exit, c.exit) << c.name;
    EXPECT_EQ(lab.secure.requests("/json") - before, c.second_asked ? 1 : 0) << c.name;
  }
}

TEST(LocalOk, EverySiteOfTheCountryMustOpenAndACountryWithoutSitesIsNotTested) {
  Lab lab;
  const auto run = [&](std::string country, Seconds limit = SHORT_LIMIT) {
    return on_loop([&](net::HttpClient& client) { return local_ok(client, lab.node.url(), country, lab.env, limit); });
  };
  EXPECT_EQ(run("DE"), std::nullopt);
  EXPECT_EQ(run(""), std::nullopt);
  EXPECT_EQ(lab.sites.requests(), 0);

  struct Case {
    std::string name;
    Reply portal;
    Reply railway;
    bool open;
  };
  const std::vector<Case> cases = {
      {"both answer (unverified certificate)", Reply::text("ok"), Reply::text("ok"), true},
      {"a redirect and a 404 are answers", Reply::redirect("https://elsewhere.invalid/", 301), Reply::status_only(404),
       true},
      {"a body that never ends", Reply::endless(), Reply::status_only(200), true},
      {"one server error", Reply::text("ok"), Reply::status_only(500), false},
      {"one times out", Reply::stall(), Reply::text("ok"), false},
      {"one resets", Reply::text("ok"), Reply::reset(), false},
  };
  for (const Case& c : cases) {
    lab.sites.route("/portal", c.portal);
    lab.sites.route("/railway", c.railway);
    EXPECT_EQ(run("RU", limit_for({c.portal, c.railway})), c.open) << c.name;
  }
}

TEST(PortsOk, OnlyA200Or204OnTheOtherPort) {
  std::vector<std::pair<Step, bool>> cases = {
      {ok(0, 204), true},
      {ok(0, 200), true},
      {answer(Reply::redirect("/generate_204", 301)), false},
      {answer(Reply::status_only(403)), false},
      {answer(Reply::status_only(500)), false},
      {answer(Reply::stall()), false},
      {answer(Reply::reset()), false},
      {answer(Reply::text(std::string(1 << 20, 'x'))), true},
  };
  if (!testing::under_wine()) {  // its loopback takes longer than the limit to carry 8 MiB
    cases.push_back({answer(Reply::endless(testing::Framing::Chunked)), false});
  }
  Lab lab;
  for (const auto& [step, passes] : cases) {
    lab.ports.set({step});
    const bool passed =
        on_loop([&](net::HttpClient& client) { return ports_ok(client, lab.node.url(), limit_for({step}), lab.env); });
    EXPECT_EQ(passed, passes) << step.reply.status << " behaviour " << static_cast<int>(step.reply.behaviour);
  }
  EXPECT_EQ(lab.probes.requests("/ports/generate_204"), static_cast<int>(cases.size()));
}

bool run_udp(Lab& lab, int port, Seconds limit = SHORT_LIMIT) {
  return async::run_blocking(udp_ok(port, limit, lab.env));
}

TEST(UdpOk, RelaysOneBindingRequestToTheStunServerThroughTheAssociation) {
  Lab lab;
  ASSERT_TRUE(run_udp(lab, lab.node.port(), LONG_LIMIT));
  ASSERT_TRUE(run_udp(lab, lab.node.port(), LONG_LIMIT));

  const std::vector<std::uint8_t> relayed = lab.node.socks().last_datagram();
  ASSERT_EQ(relayed.size(), 30u);
  const std::vector<std::uint8_t> header(relayed.begin(), relayed.begin() + 10);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x01, 127, 0, 0, 1,
                                               static_cast<std::uint8_t>(lab.stun.port() >> 8),
                                               static_cast<std::uint8_t>(lab.stun.port() & 0xFF)}));
  const std::vector<std::uint8_t> request = lab.stun.last_request();
  ASSERT_EQ(request.size(), 20u);
  EXPECT_EQ(std::vector<std::uint8_t>(relayed.begin() + 10, relayed.end()), request);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(lab.stun.requests(), 2);
  EXPECT_EQ(lab.node.socks().associations(), 2);
  // The association ends with the check: connection and relay are closed.
  EXPECT_TRUE(testing::wait_until(
      [&] { return lab.node.socks().open_connections() == 0 && lab.node.socks().open_relays() == 0; }));
}

TEST(UdpOk, TransactionIdsAreFreshEachTime) {
  Lab lab;
  ASSERT_TRUE(run_udp(lab, lab.node.port(), LONG_LIMIT));
  const std::vector<std::uint8_t> first = lab.stun.last_request();
  ASSERT_TRUE(run_udp(lab, lab.node.port(), LONG_LIMIT));
  const std::vector<std::uint8_t> second = lab.stun.last_request();
  ASSERT_EQ(first.size(), 20u);
  ASSERT_EQ(second.size(), 20u);
  EXPECT_NE(std::vector<std::uint8_t>(first.begin() + 8, first.end()),
            std::vector<std::uint8_t>(second.begin() + 8, second.end()));
}

TEST(UdpOk, NoOnEveryRefusedOrBrokenStepWithinItsLimitsAndNothingLeftOpen) {
  struct Case {
    std::string name;
    SocksBehaviour socks = SocksBehaviour::Serve;
    std::uint8_t reply_code = 0;
    UdpRelay relay = UdpRelay::Forward;
    std::size_t short_bytes = 0;
    StunAnswer stun = StunAnswer::Proper;
    std::size_t stun_bytes = 0;
    std::string junk{};
    bool passes = false;
    int datagrams = 1;  // sent to the relay
  };
  const std::vector<Case> cases = {
      {.name = "a proper answer", .passes = true},
      {.name = "a refusing reply code", .reply_code = 0x01, .datagrams = 0},
      {.name = "command not supported", .reply_code = 0x07, .datagrams = 0},
      {.name = "a relay that passes nothing", .relay = UdpRelay::Swallow},
      {.name = "a relayed 29-byte answer", .relay = UdpRelay::Short, .short_bytes = 29},
      {.name = "a relayed 30-byte answer", .relay = UdpRelay::Short, .short_bytes = 30, .passes = true},
      {.name = "a 19-byte STUN answer", .stun = StunAnswer::Sized, .stun_bytes = 19},
      {.name = "a 20-byte STUN answer", .stun = StunAnswer::Sized, .stun_bytes = 20, .passes = true},
      {.name = "STUN garbage is not examined", .stun = StunAnswer::Garbage, .stun_bytes = 48, .passes = true},
      {.name = "a silent STUN server", .stun = StunAnswer::Silent},
      {.name = "a silent SOCKS server", .socks = SocksBehaviour::Silent, .datagrams = 0},
      {.name = "closed after the greeting", .socks = SocksBehaviour::CloseAfterGreeting, .datagrams = 0},
      {.name = "half a reply", .socks = SocksBehaviour::HalfReply, .datagrams = 0},
      {.name = "a text answer",
       .socks = SocksBehaviour::Junk,
       .junk = "HTTP/1.1 400 Bad Request\r\n\r\n",
       .datagrams = 0},
      // Method 00 00, then a granting reply to relay port 0.
      {.name = "zeros", .socks = SocksBehaviour::Junk, .junk = std::string(12, '\0'), .datagrams = 0},
  };
  Lab lab;
  testing::Socks5Server& socks = lab.node.socks();
  for (const Case& c : cases) {
    socks.set_behaviour(c.socks);
    socks.set_reply_code(c.reply_code);
    socks.set_udp(c.relay);
    socks.set_short_bytes(c.short_bytes);
    socks.set_junk(c.junk);
    lab.stun.set_answer(c.stun, c.stun_bytes);
    const int datagrams_before = socks.datagrams();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_udp(lab, lab.node.port()), c.passes) << c.name;
    // Each of at most five waits is cut at its limit; without limits a stalled peer would hold it for good.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.name;
    EXPECT_EQ(socks.datagrams() - datagrams_before, c.datagrams) << c.name;
    EXPECT_TRUE(testing::wait_until([&] { return socks.open_connections() == 0 && socks.open_relays() == 0; }))
        << c.name;
  }
}

TEST(UdpOk, NoWhenNothingListensOrTheStunHostHasNoAddress) {
  Lab lab;
  EXPECT_FALSE(run_udp(lab, dead_port()));
  EXPECT_FALSE(run_udp(lab, 0));
  lab.env.stun_host = "stun.invalid";
  EXPECT_FALSE(run_udp(lab, lab.node.port()));
  EXPECT_EQ(lab.node.socks().datagrams(), 0);
}

TEST(UdpOk, AStoppedCheckEndsAtOnceWithCancelledAndClosesItsConnection) {
  Lab lab;
  lab.node.socks().set_behaviour(SocksBehaviour::Silent);
  std::stop_source stop;
  std::jthread stopper([&] {
    testing::wait_until([&] { return lab.node.socks().connections() >= 1; });
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(async::run_blocking(udp_ok(lab.node.port(), Seconds(60.0), lab.env), stop.get_token()),
               async::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(testing::wait_until([&] { return lab.node.socks().open_connections() == 0; }));
}

TEST(Speed, MegabitsOfWhatArrivedWithConnectingIncluded) {
  if (testing::under_wine()) {
    // A real second must carry 1.5 MB through the test proxy; under wine
    // loopback sockets through select() carry about half that.
    GTEST_SKIP() << "under wine loopback throughput is below what this real-time window needs";
  }
  Lab lab;
  const auto run = [&](std::size_t nbytes, Seconds limit, net::ConnectionReuse reuse) {
    return on_loop(
        [&](net::HttpClient& client) { return speed(client, lab.node.url(), nbytes, limit, lab.env, lab.clock); },
        reuse);
  };

  // 23 whole pieces (1,507,328 bytes) of 2,000,000 when the limit cuts the
  // download: the client keeps its connection, so the server waits for the
  // next request while the client waits for the rest of the body. The
  // script's 15 seconds stand for the limit's. One byte more makes the
  // client hand over the 23rd piece (see the skipped test below).
  Reply cut = Reply::text(std::string(23 * CHUNK_BYTES + 1, 'x'));
  cut.headers = {{"Content-Length", "2000000"}};
  lab.download.set({{15s, cut}});
  const std::optional<double> cut_off = run(2'000'000, Seconds(1.0), net::ConnectionReuse::Keep);
  ASSERT_TRUE(cut_off);
  EXPECT_EQ(round_to(*cut_off, 2), 0.8);
  EXPECT_EQ(lab.probes.received().back().query, "bytes=2000000");

  // The two seconds pass before the answer: connecting and waiting count.
  lab.download.set({{2s, Reply::text(std::string(2'000'000, 'x'))}});
  EXPECT_EQ(run(2'000'000, LONG_LIMIT, net::ConnectionReuse::CloseEach), 8.0);

  // Redirects are followed, and the status is not looked at.
  lab.probes.route("/elsewhere", Reply::text(std::string(100'000, 'x'), "application/octet-stream", 404));
  lab.download.set({{1s, Reply::redirect("/elsewhere")}});
  EXPECT_EQ(run(100'000, LONG_LIMIT, net::ConnectionReuse::CloseEach), 0.8);

  lab.download.set({{1s, Reply::text(std::string(65'535, 'x'))}});
  EXPECT_EQ(run(65'535, LONG_LIMIT, net::ConnectionReuse::CloseEach), std::nullopt);

  lab.node.http().set_behaviour(testing::ProxyBehaviour::CloseAtOnce);
  EXPECT_EQ(run(2'000'000, LONG_LIMIT, net::ConnectionReuse::CloseEach), std::nullopt);
}

TEST(Speed, ACutOffInTheMiddleOfAPieceCountsThatPieceToo) {
  if (testing::under_wine()) {
    // A real second must carry 1.5 MB through the test proxy; under wine
    // loopback sockets through select() carry about half that.
    GTEST_SKIP() << "under wine loopback throughput is below what this real-time window needs";
  }
  // The client hands a streamed body over in pieces; the piece it was still
  // filling when the limit ended the read counts too (1,500,000 bytes, not
  // the 1,441,792 of whole pieces).
  Lab lab;
  Reply cut = Reply::text(std::string(1'500'000, 'x'));
  cut.headers = {{"Content-Length", "2000000"}};
  lab.download.set({{15s, cut}});
  const std::optional<double> cut_off = on_loop(
      [&](net::HttpClient& client) {
        return speed(client, lab.node.url(), 2'000'000, Seconds(1.0), lab.env, lab.clock);
      },
      net::ConnectionReuse::Keep);
  ASSERT_TRUE(cut_off);
  EXPECT_EQ(round_to(*cut_off, 2), 0.8);
}

TestOptions quick(Seconds hold) {
  TestOptions opts;
  opts.request_timeout = LONG_LIMIT;
  opts.meta_timeout = LONG_LIMIT;
  opts.hold_s = hold;
  return opts;
}

TEST(Check, ALiveNodeGoesThroughEveryCheckAndAFasterReCheckGivesItsFigure) {
  Lab lab;
  lab.health.set({ok(120), ok(80), ok(400), ok(50)});
  const double started = lab.clock.wall_seconds();
  const Result result = run_check(lab, quick(Seconds(15.0)));

  EXPECT_TRUE(result.alive);
  EXPECT_TRUE(result.stable);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.latency_ms, 50.0);
  EXPECT_EQ(result.exit_ip, "203.0.113.7");
  EXPECT_EQ(result.country, "RU");
  EXPECT_EQ(result.local_ok, true);
  EXPECT_EQ(result.ports_ok, true);
  EXPECT_EQ(result.udp_ok, true);
  EXPECT_EQ(result.speed_mbps, std::nullopt);
  EXPECT_EQ(result.checked_at, started);
  EXPECT_EQ(result.key, a_node().key());
  EXPECT_EQ(result.node, a_node().to_dict());
  // The hold went through the clock: 15 s of it, instantly.
  EXPECT_GE(lab.clock.elapsed(), 15s + 650ms);
  EXPECT_EQ(lab.probes.requests("/generate_204"), 4);
  EXPECT_EQ(lab.stun.requests(), 1);
}

TEST(Check, TheHoldAndItsReCheck) {
  struct Case {
    std::string name;
    Seconds hold;
    std::vector<Step> health;
    bool alive;
    bool stable;
    double latency_ms;
    std::string error;
    int health_requests;
  };
  const std::string dpi = "оборвался через 15с (похоже на DPI)";
  const std::vector<Case> cases = {
      {"a slower re-check keeps the median",
       Seconds(15.0),
       {ok(120), ok(80), ok(400), ok(300)},
       true,
       true,
       120.0,
       "",
       4},
      {"a refused re-check",
       Seconds(15.0),
       {ok(120), ok(80), ok(400), answer(Reply::status_only(403))},
       false,
       false,
       120.0,
       dpi,
       4},
      {"a re-check that finds the proxy gone",
       Seconds(15.0),
       {ok(120), ok(80), ok(400), answer(Reply::reset())},
       false,
       false,
       120.0,
       dpi,
       4},
      {"a shorter hold in the text",
       Seconds(2.5),
       {ok(120), ok(80), ok(400), answer(Reply::status_only(502))},
       false,
       false,
       120.0,
       "оборвался через 2с (похоже на DPI)",
       4},
      {"no hold, no re-check",
       Seconds(0.0),
       {ok(120), ok(80), ok(400), answer(Reply::status_only(403))},
       true,
       false,
       120.0,
       "",
       3},
  };
  for (const Case& c : cases) {
    Lab lab;
    lab.health.set(c.health);
    const Result result = run_check(lab, quick(c.hold));
    EXPECT_EQ(result.alive, c.alive) << c.name;
    EXPECT_EQ(result.stable, c.stable) << c.name;
    EXPECT_EQ(result.latency_ms, c.latency_ms) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(lab.probes.requests("/generate_204"), c.health_requests) << c.name;
    // What the first phase learned stays, whatever the re-check says.
    EXPECT_EQ(result.exit_ip, "203.0.113.7") << c.name;
    EXPECT_EQ(result.country, "RU") << c.name;
    EXPECT_EQ(result.local_ok, true) << c.name;
    EXPECT_EQ(result.ports_ok, true) << c.name;
    EXPECT_EQ(result.udp_ok, true) << c.name;
  }
}

TEST(Check, TheFigureIsTheMedianRoundedToOneDecimal) {
  Lab lab;
  lab.health.set(
      {{100'040us, Reply::status_only(204)}, {100'100us, Reply::status_only(204)}, answer(Reply::status_only(403))});
  EXPECT_EQ(run_check(lab, quick(Seconds(0.0))).latency_ms, 100.1);  // of 100.07
}

TEST(Check, ADeadNodeCostsOnlyTheLatencyPhase) {
  Lab lab;
  lab.health.set({answer(Reply::status_only(403))});
  const Result result = run_check(lab, quick(Seconds(15.0)));
  EXPECT_FALSE(result.alive);
  EXPECT_FALSE(result.stable);
  EXPECT_EQ(result.error, "health 403");
  EXPECT_EQ(result.latency_ms, std::nullopt);
  EXPECT_EQ(result.exit_ip, "");
  EXPECT_EQ(result.local_ok, std::nullopt);
  EXPECT_EQ(result.ports_ok, std::nullopt);
  EXPECT_EQ(result.udp_ok, std::nullopt);
  EXPECT_EQ(lab.probes.requests("/generate_204"), 3);
  EXPECT_EQ(lab.probes.requests("/json/"), 0);
  EXPECT_EQ(lab.probes.requests("/ports/generate_204"), 0);
  EXPECT_EQ(lab.sites.requests(), 0);
  EXPECT_EQ(lab.node.socks().associations(), 0);
  EXPECT_EQ(lab.clock.elapsed(), 0s);  // no hold either
}

TEST(Check, SpeedOnlyWhenAskedRoundedToTwoDecimals) {
  Lab lab;
  lab.download.set({{3s, Reply::text(std::string(2'000'000, 'x'))}});
  TestOptions opts = quick(Seconds(0.0));
  EXPECT_EQ(run_check(lab, opts).speed_mbps, std::nullopt);
  EXPECT_EQ(lab.probes.requests("/__down"), 0);
  opts.speed = true;
  EXPECT_EQ(run_check(lab, opts).speed_mbps, 5.33);  // 16 Mbit in 3 s
}

TEST(Check, AnExitWithoutDomesticSitesLeavesThemUntested) {
  Lab lab;
  lab.probes.route("/json/", Reply::json(R"({"query": "203.0.113.7", "countryCode": "de"})"));
  const Result result = run_check(lab, quick(Seconds(0.0)));
  EXPECT_EQ(result.country, "DE");
  EXPECT_EQ(result.local_ok, std::nullopt);
  EXPECT_EQ(result.ports_ok, true);
  EXPECT_EQ(lab.sites.requests(), 0);
}

// Records how many permits are held each time the check reads the time
// (latency samples) and when the hold begins.
class WatchingClock final : public Clock {
 public:
  explicit WatchingClock(testing::FakeClock& fake) : fake_(fake) {}
  [[nodiscard]] double wall_seconds() const override { return fake_.wall_seconds(); }
  [[nodiscard]] TimePoint now() const override {
    if (slots != nullptr) {
      at_samples.push_back(slots->in_use());
    }
    return fake_.now();
  }
  bool sleep_for(Duration duration, std::stop_token stop) override { return fake_.sleep_for(duration, stop); }
  [[nodiscard]] Duration real_wait(Duration duration) override {
    if (slots != nullptr) {
      at_hold.push_back(slots->in_use());
    }
    return fake_.real_wait(duration);
  }

  const async::Semaphore* slots = nullptr;
  mutable std::vector<std::size_t> at_samples;
  std::vector<std::size_t> at_hold;

 private:
  testing::FakeClock& fake_;
};

TEST(Check, APermitIsHeldForTheActivePhaseAndTheReCheckButNotTheHold) {
  Lab lab;
  WatchingClock clock(lab.clock);
  const Result result = run_check(lab, quick(Seconds(15.0)), &clock, &clock.slots);
  EXPECT_TRUE(result.stable);
  EXPECT_EQ(clock.at_hold, std::vector<std::size_t>{0});
  // Three samples and the re-check, each read at its start and its end.
  EXPECT_EQ(clock.at_samples, std::vector<std::size_t>(8, 1));
}

TEST(ProbeExit, TheExitOfARunningLocalProxyOrNothing) {
  Lab lab;
  EXPECT_EQ(async::run_blocking(probe_exit(lab.node.port(), lab.env, LONG_LIMIT)), (Exit{"203.0.113.7", "RU"}));
  // The second service is verified HTTPS: the trust comes from the environment's bundle.
  lab.probes.route("/json/", Reply::json(R"({"query": null})"));
  EXPECT_EQ(async::run_blocking(probe_exit(lab.node.port(), lab.env, LONG_LIMIT)), (Exit{"198.51.100.2", "NL"}));
  EXPECT_EQ(async::run_blocking(probe_exit(dead_port(), lab.env, SHORT_LIMIT)), Exit{});
}

}  // namespace
}  // namespace brisvane::tester
