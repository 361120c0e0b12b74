// Downloads against loopback servers: good lists, every kind of failing
// source, the report's form, the TLS override and concurrency.

#include "async/cancelled.h"
#include "async/run_blocking.h"
#include "core/endpoints.h"
#include "core/paths.h"
#include "net/tls.h"
#include "harvest/fetchers.h"
#include "support/base64.h"
#include "support/http_server.h"
#include "support/test_ca.h"
#include "support/wait.h"
#include "support/os_files.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::fetchers {
namespace {

using testing::base64;
using testing::Reply;
using testing::TestHttpServer;

const std::string TROJAN = "trojan://secret@203.0.113.1:443?security=tls&sni=a.example#Trojan%20A";
const std::string VLESS =
    "vless://6f1f8f8e-3c1a-4a55-9d3e-2b8f7f1d2c3b@203.0.113.2:443?encryption=none&security=tls&sni=b.example"
    "&type=ws&path=%2Fws#Vless%20B";
const std::string SS = "ss://" + base64("aes-128-gcm:password") + "@203.0.113.3:8388#SS%20C";
const std::string TROJAN_RENAMED = "trojan://secret@203.0.113.1:443?security=tls&sni=a.example#Other%20name";

FetchResult fetch_all_blocking(std::vector<std::string> urls, double timeout_s = FETCH_TIMEOUT_S,
                               std::shared_ptr<net::TlsContext> tls = nullptr, std::stop_token stop = {}) {
  return async::run_blocking(fetch_all(std::move(urls), {.tls = std::move(tls), .timeout_s = timeout_s}),
                             std::move(stop));
}

std::vector<std::string> names_of(const std::vector<Node>& nodes) {
  std::vector<std::string> names;
  for (const Node& node : nodes) {
    names.push_back(node.name + " @ " + node.source);
  }
  return names;
}

TEST(FetchAll, MergesPlainAndBase64ListsInUrlOrder) {
  TestHttpServer server;
  server.route("/plain", Reply::text("# a list\r\n" + TROJAN + "\r\n\r\n" + VLESS + "\r\nnot a link\r\n"));
  server.route("/b64", Reply::text(base64(TROJAN_RENAMED + "\n" + SS + "\n")));
  server.route("/empty", Reply::text("nothing here\n"));
  const std::string plain = server.url("/plain");
  const std::string b64 = server.url("/b64");
  const std::string empty = server.url("/empty");

  const FetchResult result = fetch_all_blocking({b64, empty, plain});

  // The base64 source comes first, so it owns the server both list.
  EXPECT_EQ(names_of(result.nodes),
            (std::vector<std::string>{"Other name @ " + b64, "SS C @ " + b64, "Vless B @ " + plain}));
  EXPECT_EQ(result.report, (FetchReport{{b64, 2, ""}, {empty, 0, ""}, {plain, 2, ""}}));
  for (const auto& request : server.received()) {
    EXPECT_EQ(request.header("User-Agent"), std::string(UA));
  }
}

struct FailingSource {
  std::string name;
  Reply reply;
  std::string error_prefix;
};

TEST(FetchAll, EveryFailingSourceFailsAloneWithKindAndMessage) {
  TestHttpServer server;
  server.route("/good", Reply::text(TROJAN + "\n" + VLESS + "\n"));
  server.route("/loop", Reply::redirect("/loop"));
  const std::vector<FailingSource> failing = {
      {"/missing", Reply::status_only(404), "HttpStatusError: 404 Not Found"},
      {"/broken", Reply::status_only(503), "HttpStatusError: 503"},
      {"/endless", Reply::endless(), "BodyTooLargeError: "},
      {"/endless-chunked", Reply::endless(testing::Framing::Chunked), "BodyTooLargeError: "},
      {"/junk", Reply::raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"), "ProtocolError: "},
      {"/reset", Reply::reset(), "ConnectError: "},
  };
  std::vector<FailingSource> sources = failing;
  if (testing::under_wine()) {
    // Under wine loopback sockets carry about 1.5 MB/s: the two capped
    // endless bodies (64 MiB) would need the whole time limit.
    std::erase_if(sources, [](const FailingSource& source) { return source.name.starts_with("/endless"); });
  }
  std::vector<std::string> urls{server.url("/good")};
  for (const FailingSource& source : sources) {
    server.route(source.name, source.reply);
    urls.push_back(server.url(source.name));
  }
  urls.push_back(server.url("/loop"));
  urls.emplace_back("not a url at all");
  urls.push_back(server.url("/good"));

  // A limit that the capped endless bodies (32 MiB each) cannot reach even
  // under a sanitizer; the stalled source is the next test's.
  const FetchResult result = fetch_all_blocking(urls, 60.0);

  ASSERT_EQ(result.report.size(), urls.size());
  std::vector<std::string> expected_prefix{""};
  for (const FailingSource& source : sources) {
    expected_prefix.push_back(source.error_prefix);
  }
  expected_prefix.emplace_back("RedirectError: ");
  expected_prefix.emplace_back("InvalidUrlError: ");
  expected_prefix.emplace_back("");
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const SourceReport& entry = result.report[i];
    SCOPED_TRACE(urls[i] + " -> " + entry.error);
    EXPECT_EQ(entry.url, urls[i]);
    if (expected_prefix[i].empty()) {
      EXPECT_EQ(entry.error, "");
      EXPECT_EQ(entry.count, 2u);
    } else {
      EXPECT_TRUE(entry.error.starts_with(expected_prefix[i]));
      if (expected_prefix[i].ends_with(": ")) {
        EXPECT_GT(entry.error.size(), expected_prefix[i].size()) << "the message is missing";
      }
      EXPECT_EQ(entry.count, 0u);
    }
  }
  EXPECT_EQ(result.nodes.size(), 2u);
}

TEST(FetchAll, StalledSourcesTimeOutTogetherAndAlone) {
  TestHttpServer server;
  server.route("/stalled", Reply::stall());
  server.route("/good", Reply::text(TROJAN + "\n"));
  std::vector<std::string> urls(6, server.url("/stalled"));
  urls.push_back(server.url("/good"));

  const FetchResult result = fetch_all_blocking(urls, 1.0);

  // Each stalled request holds its connection until its own time limit, so
  // one download after the other would never have two open at once.
  EXPECT_GE(server.peak_connections(), 6);
  for (std::size_t i = 0; i + 1 < urls.size(); ++i) {
    EXPECT_TRUE(result.report[i].error.starts_with("TimeoutError: ")) << result.report[i].error;
    EXPECT_EQ(result.report[i].count, 0u);
  }
  EXPECT_EQ(result.report.back(), (SourceReport{urls.back(), 1, ""}));
  EXPECT_EQ(result.nodes.size(), 1u);
}

FetchResult fetch_all_bounded(std::vector<std::string> urls, double timeout_s, std::size_t bodies) {
  return async::run_blocking(
      fetch_all(std::move(urls), {.tls = nullptr, .timeout_s = timeout_s, .bodies_in_flight = bodies}));
}

TEST(FetchAll, BodiesPastTheBoundAreLeftUnreadAndAskedForAgainInTurn) {
  TestHttpServer server;
  // A body of 200,000 bytes of which 70,000 come, the rest never: past its
  // first piece (64 KiB), every read of it ends at its deadline.
  server.route("/slow", Reply::raw_kept("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 200000\r\n\r\n" +
                                        std::string(70000, '#')));
  const std::vector<std::string> urls(5, server.url("/slow"));

  FetchResult result;
  std::jthread fetching([&] { result = fetch_all_bounded(urls, 0.8, 2); });
  ASSERT_TRUE(server.wait_for_requests(5));
  // Two bodies are read on; the other three requests stop at their first
  // pieces and close their connections.
  EXPECT_TRUE(testing::wait_until([&] { return server.open_connections() == 2; }, std::chrono::milliseconds(600)))
      << server.open_connections();
  fetching.join();

  // Each of the three asked once more when a permit came free.
  EXPECT_EQ(server.requests(), 8);
  ASSERT_EQ(result.report.size(), urls.size());
  for (const SourceReport& entry : result.report) {
    EXPECT_TRUE(entry.error.starts_with("TimeoutError: ")) << entry.error;
  }
}

TEST(FetchAll, AListThatCameWholeInItsFirstPieceIsNotAskedForAgain) {
  TestHttpServer server;
  std::vector<std::string> urls;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/list" + std::to_string(i);
    server.route(path, Reply::text("trojan://secret@203.0.113." + std::to_string(i) + ":443?security=tls#N" +
                                   std::to_string(i) + "\n"));
    urls.push_back(server.url(path));
  }

  // One body at a time: the lists that end while another holds the permit
  // wait for it with what they read.
  const FetchResult result = fetch_all_bounded(urls, 10.0, 1);

  EXPECT_EQ(server.requests(), 8);
  ASSERT_EQ(result.nodes.size(), 8u);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(result.report[i], (SourceReport{urls[i], 1, ""}));
    EXPECT_EQ(result.nodes[i].name, "N" + std::to_string(i));
  }
}

TEST(FetchAll, ServersThatNeverAnswerHoldNoBodyPermit) {
  TestHttpServer server;
  server.route("/stalled", Reply::stall());
  server.route("/good", Reply::text(TROJAN + "\n"));
  std::vector<std::string> urls(4, server.url("/stalled"));
  urls.push_back(server.url("/good"));

  const FetchResult result = fetch_all_bounded(urls, 1.0, 1);

  // The good source was read while all four waited for their deadlines.
  EXPECT_GE(server.peak_connections(), 5);
  EXPECT_EQ(result.report.back(), (SourceReport{urls.back(), 1, ""}));
  for (std::size_t i = 0; i + 1 < urls.size(); ++i) {
    EXPECT_TRUE(result.report[i].error.starts_with("TimeoutError: ")) << result.report[i].error;
  }
}

TEST(FetchAll, OneBodyAtATimeMergesAsAllAtOnce) {
  // Twelve lists of 1,000 servers each (over 64 KiB, so several pieces),
  // list i holding servers 100 i to 100 i + 999 under names of its own: a
  // server belongs to the first list that holds it, whichever body is read
  // first and whichever request was turned away.
  constexpr int LISTS = 12;
  constexpr int SPAN = 1000;
  constexpr int STEP = 100;
  TestHttpServer server;
  std::vector<std::string> urls;
  for (int i = 0; i < LISTS; ++i) {
    std::string list;
    for (int j = STEP * i; j < STEP * i + SPAN; ++j) {
      list += "trojan://secret@10.0." + std::to_string(j / 250) + "." + std::to_string(j % 250) +
              ":443?security=tls&sni=a.example#s" + std::to_string(i) + "-" + std::to_string(j) + "\n";
    }
    const std::string path = "/list" + std::to_string(i);
    server.route(path, Reply::text(list));
    urls.push_back(server.url(path));
  }

  const FetchResult result = fetch_all_bounded(urls, 10.0, 1);

  ASSERT_EQ(result.report.size(), urls.size());
  for (int i = 0; i < LISTS; ++i) {
    EXPECT_EQ(result.report[i], (SourceReport{urls[i], SPAN, ""}));
  }
  ASSERT_EQ(result.nodes.size(), static_cast<std::size_t>(STEP * (LISTS - 1) + SPAN));
  for (int j = 0; j < static_cast<int>(result.nodes.size()); ++j) {
    const int owner = j < SPAN ? 0 : (j - SPAN) / STEP + 1;
    const Node& node = result.nodes[static_cast<std::size_t>(j)];
    ASSERT_EQ(node.name, "s" + std::to_string(owner) + "-" + std::to_string(j)) << j;
    ASSERT_EQ(node.source.view(), urls[static_cast<std::size_t>(owner)]) << j;
  }
}

TEST(FetchAll, HttpsTrustComesFromTheOptions) {
  TestHttpServer server({.transport = testing::Transport::Tls});
  server.route("/sub", Reply::text(SS + "\n"));
  const std::string url = server.url("/sub");

  const FetchResult trusted = fetch_all_blocking({url}, 5.0, net::trust_for(testing::test_ca_bundle()));
  EXPECT_EQ(trusted.report, (FetchReport{{url, 1, ""}}));

  // The carried public roots do not know the test CA.
  const FetchResult carried = fetch_all_blocking({url}, 5.0, net::trust_for(paths::program_dir() / "cacert.pem"));
  ASSERT_EQ(carried.report.size(), 1u);
  EXPECT_TRUE(carried.report[0].error.starts_with("TlsError: ")) << carried.report[0].error;
}

}  // namespace
}  // namespace brisvane::fetchers

namespace brisvane::fetchers {
namespace {

TEST(FetchAll, AStopEndsEveryDownloadAndReportsNothing) {
  // A scan-sized fetch: 200 sources, half of them never answering.
  TestHttpServer server;
  server.route("/stalled", Reply::stall());
  server.route("/good", Reply::text(TROJAN + "\n"));
  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) {
    urls.push_back(server.url("/stalled"));
    urls.push_back(server.url("/good"));
  }
  std::stop_source stop;
  std::jthread stopper([&] {
    // The client's whole connection limit (100) is busy: stalled sources hold
    // connections and the rest wait for one.
    EXPECT_TRUE(server.wait_for_requests(100, std::chrono::seconds(20)));
    stop.request_stop();
  });
  EXPECT_THROW((void)fetch_all_blocking(urls, 60.0, nullptr, stop.get_token()), async::Cancelled);
  // Every connection the downloads held is closed: the server sees them go.
  EXPECT_TRUE(testing::wait_until([&] { return server.open_connections() == 0; })) << server.open_connections();
}

}  // namespace
}  // namespace brisvane::fetchers
