// Traffic through the stand-in's mixed ports: every node kind v2ray carries
// (vmess, vless, trojan on tcp and ws, with and without TLS verified against
// a CA of the test; shadowsocks on tcp), as HTTP proxy, CONNECT, SOCKS5 and
// a SOCKS5 UDP association; routing by rule, "reject", "final" and the
// default outbound; the "urltest" group.

#include "lab_support.h"

#include <gtest/gtest.h>

namespace brisvane::lab::testing {
namespace {

const std::vector<NodeKind> KINDS = {
    {"vmess", false, false},       {"vmess", false, true},  {"vmess", true, false},  {"vmess", true, true},
    {"vless", false, false},       {"vless", false, true},  {"vless", true, false},  {"vless", true, true},
    {"trojan", false, false},      {"trojan", false, true}, {"trojan", true, false}, {"trojan", true, true},
    {"shadowsocks", false, false},
};

// One v2ray server with every kind, one stand-in with a port per kind (a
// batch configuration), plus a port that goes direct and one that a rule refuses.
class MixedPort : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ca_ = new TestCa(dir_->path());
    servers_ = new V2rayServers(*dir_, KINDS, ca_);
    origin_ = new Origin;
    udp_echo_ = new UdpEcho;
    ports_ = free_ports(KINDS.size() + 2);
    Json inbounds = Json::array();
    Json outbounds = Json::array();
    Json rules = Json::array();
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
      std::string n = std::to_string(i);
      inbounds.push_back(mixed_inbound("in" + n, ports_[i]));
      Json outbound = servers_->outbound(i);
      outbound["tag"] = "n" + n;
      outbounds.push_back(outbound);
      rules.push_back({{"inbound", {"in" + n}}, {"outbound", "n" + n}});
    }
    inbounds.push_back(mixed_inbound("open", direct_port()));
    inbounds.push_back(mixed_inbound("blocked", blocked_port()));
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    rules.push_back({{"inbound", {"open"}}, {"outbound", "direct"}});
    rules.push_back({{"inbound", {"blocked"}}, {"action", "reject"}});
    Json config = {{"log", {{"level", "warn"}, {"output", (dir_->path() / "engine.log").string()}}},
                   {"inbounds", inbounds},
                   {"outbounds", outbounds},
                   {"route", {{"rules", rules}}}};
    engine_ = new EngineRun(*dir_, config, ca_);
    ASSERT_TRUE(engine_->wait_ports(ports_)) << engine_->output();
  }

  static void TearDownTestSuite() {
    delete engine_;
    delete udp_echo_;
    delete origin_;
    delete servers_;
    delete ca_;
    delete dir_;
  }

  static std::uint16_t direct_port() { return ports_[KINDS.size()]; }
  static std::uint16_t blocked_port() { return ports_[KINDS.size() + 1]; }

  static inline TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline V2rayServers* servers_ = nullptr;
  static inline Origin* origin_ = nullptr;
  static inline UdpEcho* udp_echo_ = nullptr;
  static inline EngineRun* engine_ = nullptr;
  static inline std::vector<std::uint16_t> ports_;
};

TEST_P(MixedPort, CarriesHttpConnectSocksAndUdpThroughTheNode) {
  const std::uint16_t port = ports_[GetParam()];
  HttpAnswer plain = http_via_proxy(port, origin_->url("/page?q=1"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "hello from origin");
  // The origin got the request in origin form, asked to end the connection.
  auto heads = origin_->heads();
  ASSERT_FALSE(heads.empty());
  bool forwarded = false;
  for (const auto& head : heads) {
    forwarded = forwarded || (head.starts_with("GET /page?q=1 HTTP/1.1\r\n") &&
                              head.find("Connection: close") != std::string::npos &&
                              head.find("Proxy-Connection") == std::string::npos);
  }
  EXPECT_TRUE(forwarded);

  HttpAnswer tunnel = connect_via_proxy(port, origin_->port(), "/tunnel");
  EXPECT_EQ(tunnel.status, 200);
  EXPECT_EQ(tunnel.body, "hello from origin");

  HttpAnswer socks = socks5_via_proxy(port, origin_->port(), "/generate_204");
  EXPECT_EQ(socks.status, 204);

  // A megabyte arrives whole and in order, in both forms of proxying.
  HttpAnswer big = http_via_proxy(port, origin_->url("/big"));
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body == big_body()) << big.body.size() << " bytes";
  HttpAnswer big_socks = socks5_via_proxy(port, origin_->port(), "/big");
  EXPECT_TRUE(big_socks.body == big_body()) << big_socks.body.size() << " bytes";

  // A STUN-sized datagram through the association comes back from the responder.
  const std::string stun(20, '\x01');
  auto answer = socks5_udp_via_proxy(port, udp_echo_->port(), stun);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "echo:" + stun);
}

INSTANTIATE_TEST_SUITE_P(EveryNodeKind, MixedPort, ::testing::Range<std::size_t>(0, KINDS.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = KINDS[info.param].name();
                           std::replace(name.begin(), name.end(), '+', '_');
                           return name;
                         });

TEST_F(MixedPort, DirectCarriesTcpAndUdpItself) {
  EXPECT_EQ(http_via_proxy(direct_port(), origin_->url("/")).status, 200);
  EXPECT_EQ(socks5_via_proxy(direct_port(), origin_->port(), "/").status, 200);
  auto answer = socks5_udp_via_proxy(direct_port(), udp_echo_->port(), "ping");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "echo:ping");
}

TEST_F(MixedPort, ARejectRuleLetsNothingThrough) {
  std::size_t before = origin_->requests();
  EXPECT_EQ(http_via_proxy(blocked_port(), origin_->url("/")).status, 0);
  EXPECT_EQ(connect_via_proxy(blocked_port(), origin_->port(), "/").status, 0);
  EXPECT_EQ(socks5_via_proxy(blocked_port(), origin_->port(), "/").status, 0);
  EXPECT_EQ(origin_->requests(), before);
  // A refused datagram is dropped: the responder has seen only the one sent
  // after it through the open port once that one's echo is back.
  std::size_t datagrams = udp_echo_->received();
  EXPECT_FALSE(socks5_udp_via_proxy(blocked_port(), udp_echo_->port(), "refused", 0ms).has_value());
  EXPECT_TRUE(socks5_udp_via_proxy(direct_port(), udp_echo_->port(), "allowed").has_value());
  EXPECT_EQ(udp_echo_->received(), datagrams + 1);
}

// Without a matching rule a connection takes route.final, and without a
// final the first outbound. A node on a closed port shows which one it took.
TEST(Routing, UnmatchedConnectionsTakeTheFinalOrElseTheFirstOutbound) {
  TempDir dir;
  Origin origin;
  V2rayServers servers(dir, {{"vmess", false, false}}, nullptr);
  Json live = servers.outbound(0);
  live["tag"] = "live";
  Json dead = live;
  dead["tag"] = "dead";
  dead["server_port"] = free_ports(1).front();
  auto ports = free_ports(3);
  auto config = [&](Json outbounds, std::optional<std::string> final_tag) {
    Json route = {{"rules", Json::array({{{"inbound", {"ruled"}}, {"outbound", "live"}}})}};
    if (final_tag) {
      route["final"] = *final_tag;
    }
    return Json{{"inbounds", Json::array({mixed_inbound("ruled", ports[0]), mixed_inbound("other", ports[1])})},
                {"outbounds", std::move(outbounds)},
                {"route", route}};
  };
  struct Case {
    std::string what;
    Json config;
    int other_status;  // through the port without a rule
  };
  const std::vector<Case> cases = {
      {"final names the dead node", config(Json::array({live, dead}), "dead"), 0},
      {"final names the live node", config(Json::array({dead, live}), "live"), 200},
      {"no final, dead node first", config(Json::array({dead, live}), std::nullopt), 0},
      {"no final, direct first", config(Json::array({{{"type", "direct"}, {"tag", "d"}}, dead, live}), std::nullopt),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineRun engine(dir, c.config);
    ASSERT_TRUE(engine.wait_ports({ports[0], ports[1]})) << engine.output();
    EXPECT_EQ(http_via_proxy(ports[0], origin.url("/")).status, 200);
    EXPECT_EQ(http_via_proxy(ports[1], origin.url("/")).status, c.other_status);
  }
}

// Members: a node on a closed port, the same live node behind a 300 ms
// delay, and the live node itself. With the default tolerance the group
// moves to the fast member; with a tolerance above the difference it keeps
// the first member that answered.
TEST(UrlTest, PicksTheFasterMemberWithinTheToleranceAndSkipsADeadOne) {
  TempDir dir;
  Origin origin;
  V2rayServers servers(dir, {{"vless", false, false}}, nullptr);
  SlowForwarder slow_path(servers.port(0), 300ms);
  Json fast = servers.outbound(0);
  fast["tag"] = "fast";
  Json slow = fast;
  slow["tag"] = "slow";
  slow["server_port"] = slow_path.port();
  Json dead = fast;
  dead["tag"] = "dead";
  dead["server_port"] = free_ports(1).front();
  auto group = [&](const std::string& tag, int tolerance) {
    return Json{{"type", "urltest"},
                {"tag", tag},
                {"outbounds", {"dead", "slow", "fast"}},
                {"url", origin.url("/generate_204")},
                {"interval", "1s"},
                {"tolerance", tolerance}};
  };
  auto ports = free_ports(2);
  auto log_file = dir.path() / "urltest.log";
  Json config = {{"log", {{"level", "info"}, {"output", log_file.string()}}},
                 {"inbounds", Json::array({mixed_inbound("a", ports[0]), mixed_inbound("b", ports[1])})},
                 {"outbounds", Json::array({group("tight", 50), group("loose", 1000), dead, slow, fast})},
                 {"route",
                  {{"rules", Json::array({{{"inbound", {"a"}}, {"outbound", "tight"}},
                                          {{"inbound", {"b"}}, {"outbound", "loose"}}})}}}};
  EngineRun engine(dir, config);
  ASSERT_TRUE(engine.wait_ports(ports)) << engine.output();

  // Before its first probe has answered a group uses its first member: the dead one.
  EXPECT_EQ(http_via_proxy(ports[0], origin.url("/")).status, 0);
  EXPECT_EQ(http_via_proxy(ports[1], origin.url("/")).status, 0);

  ASSERT_TRUE(wait_until([&] {
    std::string log = read_file(log_file);
    return log.find("outbound/urltest[tight]: selected fast") != std::string::npos &&
           log.find("outbound/urltest[loose]: selected slow") != std::string::npos;
  })) << read_file(log_file);
  EXPECT_EQ(http_via_proxy(ports[0], origin.url("/")).status, 200);
  EXPECT_EQ(http_via_proxy(ports[1], origin.url("/")).status, 200);
  // The probes were HEAD requests of the group's URL.
  auto heads = origin.heads();
  EXPECT_TRUE(std::any_of(heads.begin(), heads.end(),
                          [](const std::string& h) { return h.starts_with("HEAD /generate_204 HTTP/1.1"); }));
  // Later rounds keep the choice: the log names no other member.
  std::string log = read_file(log_file);
  EXPECT_EQ(log.find("outbound/urltest[tight]: selected slow"), std::string::npos);
  EXPECT_EQ(log.find("outbound/urltest[loose]: selected fast"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::lab::testing
