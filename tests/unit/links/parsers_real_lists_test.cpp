// The reader on real public subscription lists (tests/data/subscriptions,
// origins in its README). Expected counts were taken with an independent
// script that applies the same rules through Python's own urllib, base64 and
// json modules, and agrees with this reader node for node on every list.

#include "core/text.h"
#include "links/parsers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace brisvane::parsers {
namespace {

std::string read_list(const std::string& name) {
  std::ifstream in(std::string(BRISVANE_TEST_DATA) + "/subscriptions/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Node> parse_list(const std::string& name) {
  return parse_blob(read_list(name), "https://lists.example/" + name);
}

const Node* find_node(const std::vector<Node>& nodes, std::string_view server, int port) {
  for (const Node& node : nodes) {
    if (node.server == server && node.port == port) {
      return &node;
    }
  }
  return nullptr;
}

using Counts = std::map<std::string, int>;

struct ListCase {
  std::string name;
  Counts counts;  // nodes per protocol
};

// Where a list has more links than nodes, the comment says why the others
// give none.
const ListCase LISTS[] = {
    // One vmess advert has port 0.
    {"ALIILAPRO__v2rayNG-Config__server.txt", {{"vless", 353}, {"vmess", 684}}},
    {"ALIILAPRO__v2rayNG-Config__sub.txt", {{"vless", 353}, {"vmess", 684}}},
    {"AzadNetCH__Clash__AzadNet_hy.txt", {{"hysteria2", 210}}},  // hysteria v1 links are not read
    // Three Shadowsocks links use plugins; socks:// is not read.
    {"Barabama__FreeNodes__nodes_nodev2ray.txt",
     {{"hysteria2", 5}, {"shadowsocks", 15}, {"trojan", 28}, {"vless", 179}, {"vmess", 40}}},
    {"Danialsamadi__v2go__Sub12.txt", {{"shadowsocks", 119}, {"trojan", 20}, {"vless", 317}, {"vmess", 41}}},
    // Glued links read as one. Most links without a node carry a UUID as user
    // part (mislabelled vless or trojan links): it decodes as base64 to junk.
    {"Kolandone__v2raycollector__ss.txt", {{"shadowsocks", 1178}}},
    {"MatinGhanbari__v2ray-configs__subscriptions_filtered_subs_tuic.txt", {}},            // header comments only
    {"barry-far__V2ray-Configs__Splitted-By-Protocol_hysteria2.txt", {{"hysteria2", 9}}},  // malformed hy2 lines
    {"ermaozi__get_subscribe__subscribe_v2ray.txt",
     {{"hysteria2", 3}, {"shadowsocks", 1}, {"trojan", 2}, {"vless", 9}, {"vmess", 6}}},
    {"mahdibland__V2RayAggregator__sub_de_only_sub.txt", {{"shadowsocks", 44}, {"trojan", 36}, {"vmess", 82}}},
    {"ripaojiedian__freenode__dy2", {}},  // base64 of binary data
    {"sashalsk__V2Ray__V2Config_64base", {{"shadowsocks", 350}, {"trojan", 138}, {"vmess", 327}}},  // wrapped base64
    // Mostly UUID user parts as above; a few hold percent-escaped base64,
    // which is neither base64 nor, once unescaped, method:password.
    {"soroushmirzaei__telegram-configs-collector__splitted_no-match", {{"shadowsocks", 92}}},
};

bool is_hex16(const std::string& key) {
  return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RealLists, NodeCountsPerProtocolAndWellFormedNodes) {
  for (const ListCase& list : LISTS) {
    const std::vector<Node> nodes = parse_list(list.name);
    Counts counts;
    for (const Node& node : nodes) {
      ++counts[node.protocol];
      EXPECT_TRUE(is_hex16(node.key())) << list.name << ": " << node.name;
      EXPECT_FALSE(dump_json(node.to_dict()).empty());
      EXPECT_TRUE(text::is_valid_utf8(node.name) && text::is_valid_utf8(node.server)) << list.name;
      EXPECT_FALSE(node.name.empty()) << list.name;
      EXPECT_EQ(node.source, "https://lists.example/" + list.name);
      EXPECT_EQ(node.outbound.to_json()["type"], node.protocol) << list.name << ": " << node.name;
      EXPECT_EQ(node.outbound.to_json()["server"], node.server) << list.name << ": " << node.name;
      EXPECT_EQ(node.outbound.to_json()["server_port"], node.port) << list.name << ": " << node.name;
      EXPECT_TRUE(node.port >= 1 && node.port <= 65535) << list.name << ": " << node.name;
      EXPECT_EQ(Node::from_dict(node.to_dict()), node) << list.name << ": " << node.name;
    }
    EXPECT_EQ(counts, list.counts) << list.name;
  }
}

TEST(RealLists, ReadOneByOneTheNodesAreThoseOfTheWholeList) {
  for (const ListCase& list : LISTS) {
    const std::string text = read_list(list.name);
    std::vector<Node> handed;
    read_blob(text, "src", [&handed](Node&& node) { handed.push_back(std::move(node)); });
    EXPECT_EQ(handed, parse_blob(text, "src")) << list.name;
  }
}

TEST(RealLists, Base64BlobGivesTheSameNodesAsItsPlainForm) {
  // sub.txt is server.txt in base64, byte for byte.
  std::vector<Node> plain = parse_blob(read_list("ALIILAPRO__v2rayNG-Config__server.txt"));
  std::vector<Node> blob = parse_blob(read_list("ALIILAPRO__v2rayNG-Config__sub.txt"));
  ASSERT_EQ(plain.size(), 1037u);
  EXPECT_EQ(blob, plain);
}

TEST(RealLists, SpotCheckedNodes) {
  struct Spot {
    std::string list;
    std::string server;
    int port;
    std::string name_starts;
    std::string outbound;
  };
  const Spot spots[] = {
      // REALITY without "fp": the chrome fingerprint; headerType and encryption ignored.
      {"ALIILAPRO__v2rayNG-Config__server.txt", "s1.test.anti-zapret.com", 8443, "Free 370 @Outline_Vpn",
       R"({"type": "vless", "server": "s1.test.anti-zapret.com", "server_port": 8443, "uuid": "f82332b2-dc8c-eac4-ac12-f276e37e278a", "tls": {"enabled": true, "server_name": "s1.test.anti-zapret.com", "insecure": false, "utls": {"enabled": true, "fingerprint": "chrome"}, "reality": {"enabled": true, "public_key": "0AVsyS7udTbxKRdSyQ2rtFC63icDQOVWq8FvAhhU-WY", "short_id": "58fbcddfaae3ade9"}}})"},
      // Trojan over gRPC with a serviceName.
      {"mahdibland__V2RayAggregator__sub_de_only_sub.txt", "95.179.255.171", 2087,
       "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"
       "DE-95.179.255.171-7932",
       R"({"type": "trojan", "server": "95.179.255.171", "server_port": 2087, "password": "92902210-2eb5-11ee-b234-205c6d5f5d78", "tls": {"enabled": true, "server_name": "asia.oceis.net", "insecure": false}, "transport": {"type": "grpc", "service_name": "trgrpc"}})"},
      // Pretty-printed vmess JSON, numeric aid and port, empty sni falls back to host.
      {"mahdibland__V2RayAggregator__sub_de_only_sub.txt", "57.129.24.125", 443, "\xf0\x9f\x87\xa9",
       R"({"type": "vmess", "server": "57.129.24.125", "server_port": 443, "uuid": "03fcc618-b93d-6796-6aed-8a38c975d581", "security": "auto", "alter_id": 0, "tls": {"enabled": true, "server_name": "wrmelmwxlf.gktevlrqznwqqozy.fabpfs66gizmnojhcvqxwl.kytrcfzqla87gvgvs6c7kjnrubuh.cc", "insecure": false}, "transport": {"type": "ws", "path": "/", "headers": {"Host": "wrmelmwxlf.gktevlrqznwqqozy.fabpfs66gizmnojhcvqxwl.kytrcfzqla87gvgvs6c7kjnrubuh.cc"}}})"},
      // hy2 at a bracketed IPv6 address; mport and obfs kind ignored.
      {"AzadNetCH__Clash__AzadNet_hy.txt", "2001:bc8:1640:50eb:dc00:ff:fe57:dd6f", 443,
       "\xf0\x9f\x87\xbd\xf0\x9f\x87\xbdXX(AzadNet.t.me)",
       R"({"type": "hysteria2", "server": "2001:bc8:1640:50eb:dc00:ff:fe57:dd6f", "server_port": 443, "password": "71504eaf-29ac-4190-89d1-dd9ce2c9ee14", "tls": {"enabled": true, "server_name": "Ab.ac", "insecure": true}, "obfs": {"type": "salamander", "password": "FnFgQIckcMRtKq7i"}})"},
      // Whole-base64 Shadowsocks at the head of glued links: the rest is its label.
      {"Kolandone__v2raycollector__ss.txt", "38.110.1.51", 8090,
       "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8_US_\xe7\xbe\x8e\xe5\x9b\xbd_1ss://",
       R"({"type": "shadowsocks", "server": "38.110.1.51", "server_port": 8090, "method": "aes-256-gcm", "password": "PCnnH6SQSnfoS27"})"},
  };
  for (const Spot& spot : spots) {
    const std::vector<Node> nodes = parse_list(spot.list);
    const Node* node = find_node(nodes, spot.server, spot.port);
    ASSERT_NE(node, nullptr) << spot.server;
    EXPECT_EQ(dump_json(node->outbound), spot.outbound) << spot.server;
    EXPECT_TRUE(node->name.starts_with(spot.name_starts)) << spot.server << ": " << node->name;
  }
  const std::vector<Node> ali = parse_list("ALIILAPRO__v2rayNG-Config__server.txt");
  EXPECT_EQ(find_node(ali, "s1.test.anti-zapret.com", 8443)->key(), "a93aef9b9f4f9970");
}

}  // namespace
}  // namespace brisvane::parsers
