// Requests through a local HTTP proxy: absolute form for http, CONNECT and
// TLS for https, and every way a proxy can fail.

#include "net/http_client.h"
#include "integration/net/client_support.h"
#include "support/http_proxy.h"
#include "support/http_server.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net::test {
namespace {

using testing::Certificate;
using testing::ProxyBehaviour;
using testing::Reply;
using testing::TestHttpServer;
using testing::TestProxy;
using testing::Transport;

// Sends requests through a TestProxy and checks both ends: what the proxy was asked for and what
// the origin server received. Plain http is forwarded by the proxy, whereas https opens a tunnel
// with CONNECT and runs TLS with the origin inside it. The failure tests make the proxy misbehave
// at different moments and expect errors that tell proxy trouble apart from TLS trouble and time
// limits.
Request via(const TestProxy& proxy, std::string url, double timeout_s = 10.0) {
  Request request = get(std::move(url), timeout_s);
  request.proxy = proxy.url();
  return request;
}

TEST(Proxy, PlainRequestsGoInAbsoluteForm) {
  TestHttpServer server;
  server.route("/generate_204", Reply::status_only(204));
  TestProxy proxy;

  const Response response = fetch_blocking(via(proxy, server.url("/generate_204")));
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(proxy.forwarded(), 1);
  EXPECT_EQ(proxy.tunnels(), 0);
  // The proxy is given the full URL, since it has no other way to learn where to connect.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{server.url("/generate_204")});
  // The proxy passes it on in origin form, as a proxy does.
  EXPECT_EQ(server.received().at(0).target, "/generate_204");
  // Host names the origin server, not the proxy.
  EXPECT_EQ(server.received().at(0).header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(Proxy, HttpsGoesThroughAVerifiedTunnel) {
  TestHttpServer server({.transport = Transport::Tls});
  server.route("/cdn-cgi/trace", Reply::text("ip=203.0.113.7\n"));
  TestProxy proxy;

  const Response response =
      fetch_blocking(via(proxy, server.url_for("localhost", "/cdn-cgi/trace")), trusting_test_ca());
  EXPECT_EQ(response.body, "ip=203.0.113.7\n");
  EXPECT_EQ(proxy.tunnels(), 1);
  // CONNECT carries only host and port; the path travels inside the tunnel, where the proxy cannot
  // read it.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"localhost:" + std::to_string(server.port())});
  // The server name arrives at the origin, so the handshake was made with it and not with the
  // proxy.
  EXPECT_EQ(server.received().at(0).server_name, "localhost");
}

TEST(Proxy, VerificationOffGoesThroughTheTunnelToAnUntrustedPeer) {
  // How domestic sites are checked through a node: any certificate, no redirects.
  TestHttpServer server({.transport = Transport::Tls, .certificate = Certificate::Untrusted});
  server.route("/", Reply::redirect("/elsewhere"));
  TestProxy proxy;

  Request request = via(proxy, server.url_for("localhost", "/"));
  request.verify = TlsVerify::Off;
  request.redirects = Redirects::Keep;
  const Response response = fetch_blocking(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_EQ(server.received().at(0).server_name, "localhost");

  // The same request with verification on has to fail, which shows that Off alone let the
  // certificate through.
  request.verify = TlsVerify::On;
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(request); }).rfind("TlsError: ", 0), 0u);
}

TEST(Proxy, FailuresOfTheProxyAreProxyErrorsNotHangs) {
  TestHttpServer plain;
  // Both bodies are well above the 50,000 bytes after which some cases cut the connection, so the
  // break falls inside the body.
  plain.route("/", Reply::text(std::string(200'000, 'p')));
  TestHttpServer secure({.transport = Transport::Tls});
  secure.route("/", Reply::text(std::string(200'000, 's')));

  struct Case {
    const char* name;
    ProxyBehaviour behaviour;
    std::optional<std::size_t> break_after;
    bool https;
    std::string expected;  // the start of the failure text
  };
  const std::vector<Case> cases{
      {"closes at once, http", ProxyBehaviour::CloseAtOnce, {}, false, "ProxyError: прокси 127.0.0.1:"},
      {"closes at once, https", ProxyBehaviour::CloseAtOnce, {}, true, "ProxyError: прокси оборвал соединение: "},
      {"refuses CONNECT", ProxyBehaviour::Forbid, {}, true, "ProxyError: прокси отказал в CONNECT: 403 Forbidden"},
      {"breaks mid-body, http", ProxyBehaviour::Relay, 50'000, false, "ProxyError: прокси 127.0.0.1:"},
      {"breaks during TLS", ProxyBehaviour::Relay, 10, true, "ProxyError: туннель через прокси 127.0.0.1:"},
      {"breaks mid-body, https", ProxyBehaviour::Relay, 50'000, true, "ProxyError: прокси 127.0.0.1:"},
      {"never answers", ProxyBehaviour::Silent, {}, true, "TimeoutError: время ожидания истекло (0.5 с): localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy;
    proxy.set_behaviour(c.behaviour);
    proxy.set_break_after(c.break_after);
    const std::string url = c.https ? secure.url_for("localhost") : plain.url();
    // Only the silent proxy is meant to run into the limit; the others get 10 seconds, so a
    // timeout there means that a broken connection went unnoticed.
    const double timeout_s = c.behaviour == ProxyBehaviour::Silent ? 0.5 : 10.0;
    const std::string failure =
        failure_of([&] { (void)fetch_blocking(via(proxy, url, timeout_s), trusting_test_ca()); });
    EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected) << failure;
  }
}

TEST(Proxy, AProxyThatIsNotThereIsAProxyError) {
  std::uint16_t port = 0;
  {
    // The inner block closes the acceptor before the request is made, leaving a port where
    // connections are refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  // The target is never contacted, as the connection to the proxy fails first.
  Request request = get("http://example.org/");
  request.proxy = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(request); }),
            "ProxyError: прокси недоступен: 127.0.0.1:" + std::to_string(port) + " (соединение отклонено)");

  // A proxy URL with another scheme is refused as an invalid URL, not as a proxy failure.
  request.proxy = "socks5://127.0.0.1:1080";
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(request); }).rfind("InvalidUrlError: ", 0), 0u);
}

TEST(Proxy, APlainForbiddenAnswerIsAnAnswer) {
  // Only CONNECT has no answer to give back; a refused plain request does.
  TestProxy proxy;
  proxy.set_behaviour(ProxyBehaviour::Forbid);
  // Nothing has to listen at the target, because the proxy answers 403 itself; the caller gets it
  // as an ordinary response.
  EXPECT_EQ(fetch_blocking(via(proxy, "http://127.0.0.1:9/")).status, 403);
}

}  // namespace
}  // namespace brisvane::net::test
