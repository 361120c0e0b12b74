// The engine configurations as text: member order, constants and tags are
// what the engine and the user read, so whole configurations are compared
// as dumped, and the rules that depend on the nodes as tables.

#include "engine/config.h"

#include "core/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::engine {
namespace {

// The probe URL comes from the environment, never from the constant: the
// lab points it at loopback.
Environment lab_environment() {
  Environment env;
  env.health_url = "http://127.0.0.1:8081/generate_204";
  return env;
}

// Members are inserted in the order the expected texts show, since the dump keeps it. No tag is
// set here: the builders add n0, n1 and so on as the last member.
Node node_at(const std::string& server, const char* type = "trojan") {
  Node node;
  node.protocol = type;
  node.server = server;
  node.port = 443;
  // The name says it is absent from the configuration; if a builder copied it in, the whole-text
  // comparisons would fail.
  node.name = "метка, которой нет в конфигурации";
  Json outbound = Json::object();
  outbound["type"] = type;
  outbound["server"] = server;
  outbound["server_port"] = 443;
  outbound["password"] = "pw";
  node.outbound = outbound;
  return node;
}

std::vector<Node> nodes_at(const std::vector<std::string>& servers) {
  std::vector<Node> nodes;
  for (const std::string& server : servers) {
    nodes.push_back(node_at(server));
  }
  return nodes;
}

// The endpoint a second-hop profile builds: tag "hop2", detour "auto".
Json wireguard_endpoint() {
  // ENDPOINT below is the same object as dumped text, so a change here has to be repeated there,
  // member order included.
  return Json::parse(R"({"type": "wireguard", "tag": "hop2", "mtu": 1280, "address": ["10.2.0.2/32"],
    "private_key": "K", "peers": [{"address": "198.51.100.7", "port": 51820, "public_key": "P",
    "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive_interval": 25}], "detour": "auto"})");
}

// The path is non-ASCII on purpose: it has to reach the log block as plain UTF-8, without escapes.
const std::filesystem::path LOG = paths::from_utf8("/данные/run/sing-box.log");

const std::string LOG_BLOCK =
    R"("log": {"level": "warn", "output": "/данные/run/sing-box.log", "timestamp": true})";
// The tag n0 comes from the node's position in the list, so this text fits just the first node;
// NODE_B fits the second.
const std::string NODE_A =
    R"({"type": "trojan", "server": "203.0.113.5", "server_port": 443, "password": "pw", "tag": "n0"})";
const std::string NODE_B =
    R"({"type": "trojan", "server": "v.example", "server_port": 443, "password": "pw", "tag": "n1"})";
const std::string DIRECT = R"({"type": "direct", "tag": "direct"})";
const std::string TUN_INBOUND =
    R"({"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 9000, )"
    R"("auto_route": true, "strict_route": true, "stack": "mixed"})";
const std::string MIXED_INBOUND = R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 12080})";
const std::string ENDPOINT =
    R"({"type": "wireguard", "tag": "hop2", "mtu": 1280, "address": ["10.2.0.2/32"], "private_key": "K", )"
    R"("peers": [{"address": "198.51.100.7", "port": 51820, "public_key": "P", "allowed_ips": ["0.0.0.0/0", )"
    R"("::/0"], "persistent_keepalive_interval": 25}], "detour": "auto"})";

// members takes quoted tags and nodes the full outbounds behind them. The group is placed first
// and direct last, and the 3m interval is what a builder uses when none is given.
std::string pool(const std::string& members, const std::string& nodes) {
  return R"("outbounds": [{"type": "urltest", "tag": "auto", "outbounds": [)" + members +
         R"(], "url": "http://127.0.0.1:8081/generate_204", "interval": "3m", "tolerance": 50}, )" + nodes + ", " +
         DIRECT + "]";
}

// detour is the outbound that carries remote DNS queries: auto normally, hop2 with a second hop.
// Empty rules are allowed and give an empty array.
std::string tun_dns(const std::string& detour, const std::string& rules) {
  return R"("dns": {"servers": [{"type": "https", "tag": "remote-dns", "server": "1.1.1.1", "detour": ")" + detour +
         R"("}, {"type": "udp", "tag": "local-dns", "server": "8.8.8.8"}], "rules": [)" + rules +
         R"(], "final": "remote-dns", "strategy": "prefer_ipv4"})";
}

// bypass must hold at least one rule, because a comma is already written before it. The sniff
// action has to precede the dns rule, which matches on the protocol that sniffing detects.
std::string tun_route(const std::string& bypass, const std::string& final_tag) {
  return R"("route": {"default_domain_resolver": {"server": "local-dns"}, "rules": [{"action": "sniff"}, )"
         R"({"protocol": "dns", "action": "hijack-dns"}, {"ip_is_private": true, "outbound": "direct"}, )" +
         bypass + R"(], "final": ")" + final_tag + R"(", "auto_detect_interface": true})";
}

TEST(EngineConfig, EveryKindAsText) {
  const Environment env = lab_environment();
  // One address and one host name, so that the tun case needs both kinds of bypass rule.
  const std::vector<Node> two = nodes_at({"203.0.113.5", "v.example"});
  const std::vector<Node> one = nodes_at({"203.0.113.5"});
  const std::vector<int> ports = {20000, 20001};
  // The mode is left at its default, which gives a proxy configuration; tun_hop copies the log
  // file and the endpoint and changes just the mode.
  ConnectOptions hop;
  hop.log_file = LOG;
  hop.second_hop = wireguard_endpoint();
  ConnectOptions tun_hop = hop;
  tun_hop.mode = MODE_TUN;

  struct Case {
    const char* what;
    Json config;
    std::string expected;
  };
  const Case cases[] = {
      {"batch", batch_test_config(two, ports),
       R"({"log": {"disabled": true}, "inbounds": [)"
       R"({"type": "mixed", "tag": "in0", "listen": "127.0.0.1", "listen_port": 20000}, )"
       R"({"type": "mixed", "tag": "in1", "listen": "127.0.0.1", "listen_port": 20001}], )"
       R"("outbounds": [)" +
           NODE_A + ", " + NODE_B + ", " + DIRECT +
           R"(], "route": {"rules": [{"inbound": ["in0"], "outbound": "n0"}, )"
           R"({"inbound": ["in1"], "outbound": "n1"}]}})"},
      {"proxy", proxy_config(env, one, 12080, LOG),
       "{" + LOG_BLOCK + R"(, "inbounds": [)" + MIXED_INBOUND + "], " + pool(R"("n0")", NODE_A) +
           R"(, "route": {"final": "auto"}})"},
      {"tun", tun_config(env, two, 12080),
       R"({"log": {"disabled": true}, )" + tun_dns("auto", R"({"domain": ["v.example"], "server": "local-dns"})") +
           R"(, "inbounds": [)" + TUN_INBOUND + ", " + MIXED_INBOUND + "], " +
           pool(R"("n0", "n1")", NODE_A + ", " + NODE_B) + ", " +
           tun_route(R"({"ip_cidr": ["203.0.113.5/32"], "outbound": "direct"}, )"
                     R"({"domain": ["v.example"], "outbound": "direct"})",
                     "auto") +
           "}"},
      {"blocking proxy", blocking_config(12080, MODE_PROXY),
       R"({"log": {"disabled": true}, "inbounds": [)" + MIXED_INBOUND + R"(], "outbounds": [)" + DIRECT +
           R"(], "route": {"rules": [{"inbound": ["in"], "action": "reject"}], "auto_detect_interface": false}})"},
      {"blocking tun", blocking_config(12080, MODE_TUN, LOG),
       "{" + LOG_BLOCK + R"(, "inbounds": [)" + TUN_INBOUND + ", " + MIXED_INBOUND + R"(], "outbounds": [)" + DIRECT +
           R"(], "route": {"rules": [{"port": [53, 853], "action": "reject"}, )"
           R"({"ip_is_private": true, "outbound": "direct"}, {"inbound": ["tun-in", "in"], "action": "reject"}], )"
           R"("auto_detect_interface": true}})"},
      // The hop goes last and becomes the final outbound; proxy mode has no DNS to change.
      {"proxy, second hop", connect_config(env, one, 12080, hop),
       "{" + LOG_BLOCK + R"(, "inbounds": [)" + MIXED_INBOUND + "], " + pool(R"("n0")", NODE_A) +
           R"(, "route": {"final": "hop2"}, "endpoints": [)" + ENDPOINT + "]}"},
      // In TUN mode the remote DNS server goes through the hop too.
      {"tun, second hop", connect_config(env, one, 12080, tun_hop),
       "{" + LOG_BLOCK + ", " + tun_dns("hop2", "") + R"(, "inbounds": [)" + TUN_INBOUND + ", " + MIXED_INBOUND +
           "], " + pool(R"("n0")", NODE_A) + ", " +
           tun_route(R"({"ip_cidr": ["203.0.113.5/32"], "outbound": "direct"})", "hop2") + R"(, "endpoints": [)" +
           ENDPOINT + "]}"},
  };
  for (const Case& c : cases) {
    // Comparing text instead of JSON values also pins the member order and the spacing of the
    // dump.
    EXPECT_EQ(dump_json(c.config), c.expected) << c.what;
  }
}

TEST(EngineConfig, ServerAddressesGoDirectSortedByCharacterCode) {
  struct Case {
    std::vector<std::string> servers;
    Json ip_cidr;  // null: no ip_cidr rule
    Json domains;  // null: no domain rule in the route and no DNS rule
  };
  const Case cases[] = {
      {{"3fff::5", "203.0.113.5"}, Json::array({"203.0.113.5/32", "3fff::5/128"}), nullptr},
      {{"b.example", "b.example", "b.example"}, nullptr, Json::array({"b.example"})},
      // "1" < "2" < "9" < ":" and "A" < "z", bytes compared as code points.
      {{"z.example", "::1", "9.0.0.1", "A.example", "2001:db8::1", "10.0.0.2", "9.0.0.1"},
       Json::array({"10.0.0.2/32", "2001:db8::1/128", "9.0.0.1/32", "::1/128"}),
       Json::array({"A.example", "z.example"})},
      // Not address literals: names, however numeric they look.
      {{"1.2.3", "256.1.1.1", "01.2.3.4", "а.пример"}, nullptr,
       Json::array({"01.2.3.4", "1.2.3", "256.1.1.1", "а.пример"})},
  };
  for (const Case& c : cases) {
    const Json config = tun_config(lab_environment(), nodes_at(c.servers), 12080);
    // Both stay null unless the loop meets a rule with that member, which matches the null entries
    // of the table.
    Json ip_cidr;
    Json domains;
    for (const Json& rule : config["route"]["rules"]) {
      if (rule.contains("ip_cidr")) {
        ip_cidr = rule["ip_cidr"];
      }
      if (rule.contains("domain")) {
        domains = rule["domain"];
      }
    }
    const std::string shown = dump_json(Json(c.servers));
    EXPECT_EQ(ip_cidr, c.ip_cidr) << shown;
    EXPECT_EQ(domains, c.domains) << shown;
    const Json& dns_rules = config["dns"]["rules"];
    // With no names to resolve, the DNS rules must still be present as an empty array, not left
    // out or null.
    if (c.domains.is_null()) {
      EXPECT_EQ(dns_rules, Json::array()) << shown;
    } else {
      // The next line reads element 0, so a wrong size has to stop the test here.
      ASSERT_EQ(dns_rules.size(), 1u) << shown;
      EXPECT_EQ(dns_rules[0]["domain"], c.domains) << shown;
    }
  }
}

TEST(EngineConfig, BatchPutsNodeIAtOutboundIBehindPortI) {
  // One node is the smallest batch; 64 also covers indexes of two digits, where a text sort would
  // put n10 before n2.
  for (const std::size_t k : {1u, 64u}) {
    std::vector<Node> nodes;
    std::vector<int> ports;
    for (std::size_t i = 0; i < k; ++i) {
      nodes.push_back(node_at("node" + std::to_string(i) + ".example"));
      // Steps of 7 give 30000, 30007, 30014, so a builder that counted up from the first port
      // instead of using the list would be caught at the second node.
      ports.push_back(static_cast<int>(30000 + 7 * i));
    }
    const Json config = batch_test_config(nodes, ports);
    ASSERT_EQ(config["inbounds"].size(), k);
    // One more than the nodes, because direct follows them; at index k it cannot shift any node's
    // position.
    ASSERT_EQ(config["outbounds"].size(), k + 1);
    ASSERT_EQ(config["route"]["rules"].size(), k);
    EXPECT_EQ(config["outbounds"][k]["tag"], "direct");
    for (std::size_t i = 0; i < k; ++i) {
      const std::string in = "in" + std::to_string(i);
      const std::string n = "n" + std::to_string(i);
      EXPECT_EQ(config["inbounds"][i]["tag"], in);
      EXPECT_EQ(config["inbounds"][i]["listen_port"], ports[i]);
      EXPECT_EQ(config["outbounds"][i]["tag"], n);
      EXPECT_EQ(config["outbounds"][i]["server"], nodes[i].server);
      // Each rule ties the local port of node i to that node's outbound, so a probe through
      // ports[i] measures nodes[i] and no other.
      EXPECT_EQ(config["route"]["rules"][i], Json::parse(R"({"inbound": [")" + in + R"("], "outbound": ")" + n + "\"}"));
    }
  }
}

TEST(EngineConfig, ModesOtherThanTunBuildProxyConfigurations) {
  const Environment env = lab_environment();
  const std::vector<Node> nodes = nodes_at({"203.0.113.5"});
  // The mode is compared exactly: a different case or a trailing space is not tun, and an empty
  // mode means proxy.
  for (const char* mode : {"proxy", "", "TUN", "tun "}) {
    ConnectOptions options;
    options.mode = mode;
    // The options left at their defaults must match the default arguments of proxy_config, or the
    // two results would differ.
    EXPECT_EQ(connect_config(env, nodes, 12080, options), proxy_config(env, nodes, 12080)) << mode;
    EXPECT_EQ(blocking_config(12080, mode), blocking_config(12080, MODE_PROXY)) << mode;
  }
  ConnectOptions tun;
  tun.mode = MODE_TUN;
  tun.interval = "10m";
  EXPECT_EQ(connect_config(env, nodes, 12080, tun), tun_config(env, nodes, 12080, std::nullopt, "10m"));
  // Element 0 is the urltest group, the outbound that carries the interval.
  EXPECT_EQ(tun_config(env, nodes, 12080, std::nullopt, "10m")["outbounds"][0]["interval"], "10m");
}

TEST(EngineConfig, SecondHopChangesOnlyTheConfigurationItIsAppliedTo) {
  const Environment env = lab_environment();
  const std::vector<Node> nodes = nodes_at({"203.0.113.5"});
  ConnectOptions with_hop;
  with_hop.mode = MODE_TUN;
  with_hop.second_hop = wireguard_endpoint();
  const Json first = connect_config(env, nodes, 12080, with_hop);
  // Makes sure the first build really changed the detour; otherwise finding auto in the second one
  // would prove nothing.
  ASSERT_EQ(first["dns"]["servers"][0]["detour"], "hop2");

  // The template of the remote DNS server is untouched by the first build.
  ConnectOptions plain;
  plain.mode = MODE_TUN;
  // Built after the hop configuration in the same process, so a change that leaked into shared
  // data would show up here.
  const Json second = connect_config(env, nodes, 12080, plain);
  EXPECT_EQ(second["dns"]["servers"][0]["detour"], "auto");
  EXPECT_EQ(second["route"]["final"], "auto");
  EXPECT_FALSE(second.contains("endpoints"));

  // An empty endpoint object is no second hop.
  ConnectOptions empty_hop = plain;
  empty_hop.second_hop = Json::object();
  // Comparing the whole configuration shows that the empty object adds no endpoints member and
  // changes neither the detour nor the final outbound.
  EXPECT_EQ(connect_config(env, nodes, 12080, empty_hop), second);
}

}  // namespace
}  // namespace brisvane::engine
