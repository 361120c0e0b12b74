// TLS trust and verification against the HTTPS test server and its run-time CA.

#include "net/http_client.h"
#include "core/paths.h"
#include "net/tls.h"
#include "integration/net/client_support.h"
#include "support/environment.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>


namespace brisvane::net::test {
namespace {

// Checks which certificates the client accepts and which roots it accepts them by. Tests start a
// TLS server with a chosen certificate, fetch from it with the test CA, the carried bundle or no
// explicit trust, and compare the failure text and the server's request count. A count of zero
// after a failure shows that the handshake was abandoned before any request went out. The last
// tests call trust_for and make_tls_context directly, to check how contexts are shared and which
// bundles are refused.
std::filesystem::path carried_bundle() {
  return paths::program_dir() / "cacert.pem";
}

using testing::Certificate;
using testing::Reply;
using testing::TestHttpServer;
using testing::Transport;

TEST(Https, VerifiedByNameAndByAddressWithSniForNamesOnly) {
  TestHttpServer server({.transport = Transport::Tls});
  server.route("/", Reply::text("secure"));

  // The same server is reached by name here and by address on the next line, so its certificate
  // has to be valid for both.
  EXPECT_EQ(fetch_blocking(get(server.url_for("localhost")), trusting_test_ca()).body, "secure");
  EXPECT_EQ(fetch_blocking(get(server.url()), trusting_test_ca()).body, "secure");

  const auto seen = server.received();
  // Guards the two indexed reads below; the order is that of the fetches, since each one blocks
  // until it is done.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].server_name, "localhost");
  EXPECT_EQ(seen[1].server_name, "");  // an address is never sent as SNI
}

TEST(Https, CertificatesThatDoNotMatchFailWithTlsError) {
  struct Case {
    const char* name;
    Certificate certificate;
    ClientOptions options;
    std::string expected;
  };
  // The first two cases trust the test CA and vary the certificate. The third turns that round: a
  // good certificate, but a client with default options, whose roots do not include the test CA.
  const std::vector<Case> cases{
      {"wrong host name", Certificate::WrongName, trusting_test_ca(),
       "TlsError: сертификат localhost не прошёл проверку: hostname mismatch"},
      {"unknown issuer", Certificate::Untrusted, trusting_test_ca(),
       "TlsError: сертификат localhost не прошёл проверку: unable to get local issuer certificate"},
      {"test CA is not in the carried bundle", Certificate::Trusted, ClientOptions{},
       "TlsError: сертификат localhost не прошёл проверку: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server({.transport = Transport::Tls, .certificate = c.certificate});
    server.route("/", Reply::text("should not be read"));
    EXPECT_EQ(failure_of([&] { (void)fetch_blocking(get(server.url_for("localhost")), c.options); }), c.expected);
    // The handshake fails first, so neither the path nor the headers ever reach an unverified
    // peer.
    EXPECT_EQ(server.requests(), 0);
  }
}

TEST(Https, VerificationOffAcceptsAnyCertificateButStillSendsSni) {
  TestHttpServer server({.transport = Transport::Tls, .certificate = Certificate::Untrusted});
  server.route("/", Reply::text("anyway"));
  // No options are passed to the fetch, so nothing but the Off below lets this certificate
  // through.
  Request request = get(server.url_for("localhost"));
  request.verify = TlsVerify::Off;
  EXPECT_EQ(fetch_blocking(request).body, "anyway");
  EXPECT_EQ(server.received().at(0).server_name, "localhost");
}

TEST(Https, AnUnverifiedConnectionIsNeverReusedForAVerifiedRequest) {
  TestHttpServer server({.transport = Transport::Tls, .certificate = Certificate::Untrusted});
  server.route("/", Reply::text("x"));
  std::string second;
  // Capturing by reference is fine here because run_loop returns only once the coroutine has
  // ended.
  run_loop([&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<void> {
    // One client makes both requests to the same host and port, so only the difference in
    // verification can keep the second off the first one's connection.
    HttpClient client(executor, trusting_test_ca());
    Request loose = get(server.url_for("localhost"));
    loose.verify = TlsVerify::Off;
    const Response first = co_await client.fetch(loose);
    // EXPECT, not ASSERT, inside a coroutine: a failed ASSERT expands to a plain return, which a
    // coroutine does not allow.
    EXPECT_EQ(first.body, "x");
    try {
      const Response second_response = co_await client.fetch(get(server.url_for("localhost")));
      // Reached only if the second fetch succeeds, which would mean that it skipped its own
      // handshake.
      ADD_FAILURE() << "verified over an unverified connection: " << second_response.status;
    } catch (const std::exception& e) {
      second = error_text(e);
    }
  });
  EXPECT_EQ(second.rfind("TlsError: ", 0), 0u) << second;
  // Only the unverified request was served; the second ended in its own handshake.
  EXPECT_EQ(server.requests(), 1);
}

TEST(Https, PeersThatDoNotSpeakTlsFail) {
  TestHttpServer plain;  // answers the ClientHello with an HTTP error
  const std::string port = std::to_string(plain.port());
  // Only the kind is compared, as the rest of the message is left open here.
  EXPECT_EQ(failure_of([&] {
              (void)fetch_blocking(get("https://127.0.0.1:" + port + "/"), trusting_test_ca());
            }).rfind("TlsError: ", 0),
            0u);

  TestHttpServer silent({.transport = Transport::Tls});
  silent.on_accept(testing::OnAccept::Silent);  // never answers the handshake
  // The time limit has to cover the handshake too, since the TCP connection itself succeeds.
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(get(silent.url(), 0.3), trusting_test_ca()); }),
            "TimeoutError: время ожидания истекло (0.3 с): 127.0.0.1");
}

TEST(TlsTrust, TheSystemStoreIsNeverConsulted) {
  // OpenSSL would take these if the client ever asked for its default paths;
  // set before the shared context exists, as each test runs in a process of its own.
  testing::set_environment("SSL_CERT_FILE", paths::to_utf8(testing::test_ca_bundle()));
  testing::set_environment("SSL_CERT_DIR", paths::to_utf8(testing::test_ca_bundle().parent_path()));
  // The server's default certificate is issued by the test CA, which both variables now point to;
  // a client that read either of them would succeed and fail this test.
  TestHttpServer server({.transport = Transport::Tls});
  server.route("/", Reply::text("should not be read"));
  ClientOptions carried;
  carried.connector.tls = trust_for(carried_bundle());
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(get(server.url_for("localhost")), carried); }).rfind("TlsError: ", 0),
            0u);
  // Nor when the client was given no trust at all.
  EXPECT_EQ(failure_of([&] { (void)fetch_blocking(get(server.url_for("localhost"))); }).rfind("TlsError: ", 0), 0u);
  // Checked after both fetches, so it covers the client with the carried bundle and the one with
  // no trust given.
  EXPECT_EQ(server.requests(), 0);
}

TEST(TlsTrust, OneContextPerBundle) {
  // The build carries the bundle beside test binaries as beside the programs.
  ASSERT_TRUE(std::filesystem::exists(carried_bundle())) << carried_bundle();
  // Equality here is identity: asking twice for one path has to return the same context, not an
  // equal copy.
  EXPECT_EQ(trust_for(carried_bundle()), trust_for(carried_bundle()));
  EXPECT_NE(trust_for(carried_bundle()), trust_for(testing::test_ca_bundle()));
  // An empty path stands for no bundle and yields null instead of an error.
  EXPECT_EQ(trust_for({}), nullptr);
}

TEST(TlsTrust, BundlesWithoutRootsAreRefused) {
  // The random suffix keeps test processes running at the same time from sharing the file.
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / ("brisvane-empty-bundle-" + std::to_string(std::random_device()()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(empty) << "no certificates here\n";
  EXPECT_EQ(failure_of([&] { (void)make_tls_context(empty); }).rfind("TlsError: ", 0), 0u);
  // With the file gone, the same path now tests a missing bundle, which has to fail with the same
  // kind as one without certificates.
  std::filesystem::remove(empty);
  EXPECT_EQ(failure_of([&] { (void)make_tls_context(empty); }).rfind("TlsError: ", 0), 0u);
}

}  // namespace
}  // namespace brisvane::net::test
