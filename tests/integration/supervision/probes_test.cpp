// The probes of the local proxy against loopback servers behind a test
// proxy: every bad answer is false or empty within the probe's limit.

#include "supervision/probes.h"

#include "core/endpoints.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace brisvane::supervision {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// The plain server answers the health check and the TLS one the trace page, with the test proxy
// between them and the probe. Members are built in declaration order, so env_ has to stand before
// probe_, which takes it.
class ProbesTest : public ::testing::Test {
 protected:
  // This body runs after probe_ has been built from env_, so the addresses set here count only if
  // the probe reads env_ when it is called.
  ProbesTest() {
    env_.health_url = plain_.url("/generate_204");
    env_.trace_url = tls_.url("/cdn-cgi/trace");
    env_.ca_bundle = testing::test_ca_bundle();
  }

  std::uint16_t port() const { return proxy_.port(); }

  // The time a call took.
  template <typename F>
  static std::chrono::duration<double> timed(F&& call) {
    // The steady clock keeps a change of the system time out of the measurement.
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
  }

  testing::TestHttpServer plain_;
  testing::TestHttpServer tls_{{.transport = testing::Transport::Tls}};
  testing::TestProxy proxy_;
  Environment env_;
  HttpProbe probe_{env_};
};

TEST_F(ProbesTest, AliveOnlyFor200Or204AfterRedirects) {
  plain_.route("/ok", Reply::status_only(200));
  // A 200 alone is not enough: the two-byte page passes, but 3 MiB or a body without end fails.
  // The loop case redirects /generate_204 to itself.
  struct Case {
    const char* name;
    Reply reply;
    bool alive;
  } cases[] = {
      {"204", Reply::status_only(204), true},
      {"redirect to 200", Reply::redirect(plain_.url("/ok")), true},
      {"403", Reply::status_only(403), false},
      {"500", Reply::status_only(500), false},
      {"redirect loop", Reply::redirect(plain_.url("/generate_204")), false},
      {"200 with a short page", Reply::text("ok"), true},
      {"megabytes of 200", Reply::text(std::string(3 * 1024 * 1024, 'x')), false},
      {"endless 200", Reply{.framing = testing::Framing::Chunked, .behaviour = testing::Behaviour::Endless}, false},
      {"junk", Reply{.body = "no http here\r\n\r\n", .behaviour = testing::Behaviour::Raw}, false},
  };
  for (const Case& c : cases) {
    plain_.route("/generate_204", c.reply);
    EXPECT_EQ(probe_.proxy_alive(port(), 5s, {}), c.alive) << c.name;
  }
  // Through the proxy, never directly.
  EXPECT_GT(proxy_.forwarded(), 0);
}

// The trickled answer is 27 bytes, so at one a second it takes about 27 s. Ending below 3 s shows
// that the 1 s limit covers the whole call and does not restart with each byte.
TEST_F(ProbesTest, EveryFailureIsFalseWithinTheLimit) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"silence", Reply::stall()},
      {"one byte a second", Reply::trickle("HTTP/1.1 204 No Content\r\n\r\n", 1000ms)},
  };
  for (const Case& c : cases) {
    plain_.route("/generate_204", c.reply);
    // Starts as true, so that the false expected below must come from the probe.
    bool alive = true;
    const auto took = timed([&] { alive = probe_.proxy_alive(port(), 1s, {}); });
    EXPECT_FALSE(alive) << c.name;
    EXPECT_LT(took, 3s) << c.name;
  }
  // Nothing listening, and a proxy that refuses.
  EXPECT_FALSE(probe_.proxy_alive(1, 2s, {}));
  proxy_.set_behaviour(testing::ProxyBehaviour::Forbid);
  // The server itself would now pass, which leaves the proxy's refusal as the reason for false.
  plain_.route("/generate_204", Reply::status_only(204));
  EXPECT_FALSE(probe_.proxy_alive(port(), 2s, {}));
}

TEST_F(ProbesTest, AStopEndsAProbeAtOnce) {
  plain_.route("/generate_204", Reply::stall());
  // Declared before the thread that refers to it, so it is destroyed only after the jthread has
  // joined.
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  bool alive = true;
  // With a 30 s limit and a stalled server, only the stop after 200 ms can end this call below 3
  // s.
  const auto took = timed([&] { alive = probe_.proxy_alive(port(), 30s, stop.get_token()); });
  EXPECT_FALSE(alive);
  EXPECT_LT(took, 3s);
}

TEST_F(ProbesTest, ExitAddressIsTheFirstIpLineOfTheTracePage) {
  struct Case {
    const char* name;
    Reply reply;
    std::string ip;
  } cases[] = {
      {"trace", Reply::text("fl=1\nh=x\nip=198.51.100.4\nts=1\nip=9.9.9.9\n"), "198.51.100.4"},
      {"CRLF lines", Reply::text("h=x\r\nip=2001:db8::1\r\n"), "2001:db8::1"},
      {"no ip line", Reply::text("fl=1\nh=x\nmyip=1.2.3.4\n"), ""},
      {"bad bytes kept readable", Reply::text("ip=1.2.3.4\xff\n"), "1.2.3.4\xEF\xBF\xBD"},
      {"error status", Reply::text("ip=1.2.3.4\n", "text/plain", 403), ""},
      {"too long", Reply::text(std::string(2 * PROBE_MAX_BODY, 'x')), ""},
  };
  for (const Case& c : cases) {
    tls_.route("/cdn-cgi/trace", c.reply);
    EXPECT_EQ(probe_.exit_ip(port(), 5s, {}), c.ip) << c.name;
  }
  tls_.route("/cdn-cgi/trace", Reply::stall());
  std::string ip = "?";
  const auto took = timed([&] { ip = probe_.exit_ip(port(), 1s, {}); });
  EXPECT_EQ(ip, "");
  EXPECT_LT(took, 3s);
}

TEST(TraceIp, ReadsOnlyALineThatBeginsWithIp) {
  EXPECT_EQ(trace_ip("ip=1.2.3.4"), "1.2.3.4");
  // The leading space disqualifies the first line, and the last line counts without a newline.
  EXPECT_EQ(trace_ip(" ip=1.2.3.4\nip=5.6.7.8"), "5.6.7.8");
  EXPECT_EQ(trace_ip(""), "");
  EXPECT_EQ(trace_ip("ip="), "");
}

}  // namespace
}  // namespace brisvane::supervision
