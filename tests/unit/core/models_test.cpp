/*
 * Checks the values derived from a Node and the way nodes and results pass through JSON. Keys must
 * depend on the outbound's content alone, and security, protection and transport are read from
 * that same JSON. A Result carries its node as a JSON object, so the round trips go from Node to
 * Result to dictionary and back without loss. Malformed entries must end in a ValueError.
 */
#include "core/models.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <limits>

namespace brisvane {
namespace {

// Protocol and outbound are set apart from each other, so a case may leave "type" out of the
// outbound. The source keeps its default.
Node make_node(const char* protocol, const char* outbound_json, const char* server = "1.2.3.4", int port = 443) {
  Node node;
  node.protocol = protocol;
  node.server = server;
  node.port = port;
  node.name = "name";
  node.outbound = Json::parse(outbound_json);
  return node;
}

TEST(NodeKey, IsTheShaOfTheCanonicalOutbound) {
  // sha1('{"server_port": 443, "tls": {"enabled": true}, "type": "vless"}')
  const Node node = make_node("vless", R"({"type": "vless", "server_port": 443, "tls": {"enabled": true}})");
  // The key is the first 16 hex digits of the digest, that is 64 bits, which is why it also fits
  // the number form.
  EXPECT_EQ(node.key(), "6fe29d7e4b192c88");
  EXPECT_EQ(node.key().size(), 16u);
  // The number form is the value of the same 16 digits.
  EXPECT_EQ(node.key_bits(), 0x6fe29d7e4b192c88u);
  // Leading zeros are kept: 0xabc has three digits and gets thirteen zeros in front, so the text
  // is 16 characters long whatever the value.
  EXPECT_EQ(key_text(0x0000000000000abcu).view(), "0000000000000abc");
  const FrozenJson tagged(node.tagged("n1"));
  // The tag added by tagged() is left out of the hash, so a tagged outbound still leads back to
  // its node.
  EXPECT_EQ(outbound_key_bits(tagged), node.key_bits());
}

TEST(NodeKey, DependsOnTheOutboundAlone) {
  // The same members in another order: the canonical form sorts them before hashing, so both texts
  // give one key.
  Node a = make_node("vless", R"({"type": "vless", "server": "h", "uuid": "u"})");
  Node b = make_node("vless", R"({"uuid": "u", "server": "h", "type": "vless"})");
  b.name = "another label";
  b.source = "https://example.org/sub";
  EXPECT_EQ(a.key(), b.key());
  EXPECT_EQ(a.key(), outbound_key(a.tagged("n0")));
  Node c = make_node("vless", R"({"type": "vless", "server": "h", "uuid": "v"})");
  EXPECT_NE(a.key(), c.key());
  EXPECT_EQ(make_node("vless", R"({"name": "Привет"})").key(), outbound_key(Json::parse(R"({"name": "Привет"})")));
}

TEST(NodeDerived, SecurityProtectionTransport) {
  struct Case {
    const char* protocol;
    const char* outbound;
    const char* security;
    std::string_view protection;
    const char* transport;
  };
  // Reality takes precedence over plain TLS and makes "insecure" irrelevant. TLS counts only when
  // "enabled" is the boolean true, so "yes" means none. Without TLS, vless has no protection,
  // whereas trojan, vmess and shadowsocks are still rated OK. A transport without a type falls
  // back to tcp.
  const Case cases[] = {
      {"vless", R"({"type": "vless"})", "none", PROTECTION_NONE, "tcp"},
      {"vless", R"({"tls": {"enabled": false}})", "none", PROTECTION_NONE, "tcp"},
      {"vless", R"({"tls": {"enabled": true, "insecure": false}})", "tls", PROTECTION_OK, "tcp"},
      {"vless", R"({"tls": {"enabled": true, "insecure": true}})", "tls", PROTECTION_UNVERIFIED, "tcp"},
      {"vless", R"({"tls": {"enabled": true, "insecure": true, "reality": {"enabled": true}}})", "reality",
       PROTECTION_OK, "tcp"},
      {"trojan", R"({"type": "trojan"})", "none", PROTECTION_OK, "tcp"},
      {"vmess", R"({"transport": {"type": "ws", "path": "/"}})", "none", PROTECTION_OK, "ws"},
      {"hysteria2", R"({"tls": {"enabled": true, "insecure": true}})", "tls", PROTECTION_UNVERIFIED, "tcp"},
      {"shadowsocks", R"({"transport": {}})", "none", PROTECTION_OK, "tcp"},
      {"vless", R"({"tls": {"enabled": "yes"}})", "none", PROTECTION_NONE, "tcp"},
  };
  for (const Case& c : cases) {
    const Node node = make_node(c.protocol, c.outbound);
    EXPECT_EQ(node.security(), c.security) << c.protocol << " " << c.outbound;
    EXPECT_EQ(node.protection(), c.protection) << c.protocol << " " << c.outbound;
    EXPECT_EQ(node.transport(), c.transport) << c.protocol << " " << c.outbound;
  }
}

TEST(NodeDerived, EndpointHasNoBracketsAndTaggedLeavesTheNode) {
  const Node node = make_node("vless", R"({"type": "vless"})", "2001:db8::1", 8443);
  EXPECT_EQ(node.endpoint(), "2001:db8::1:8443");
  const Json tagged = node.tagged("n3");
  EXPECT_EQ(tagged["tag"], "n3");
  // tagged() returns a changed copy; a tag left in the node's own outbound would end up in what is
  // stored.
  EXPECT_FALSE(node.outbound.contains("tag"));
}

TEST(ResultRecord, DictRoundTripKeepsEveryField) {
  Node node = make_node("vless", R"({"type": "vless", "tls": {"enabled": true}})");
  node.source = "src";
  Result r = Result::for_node(node);
  r.alive = true;
  r.latency_ms = 120.0;
  r.speed_mbps = 3.25;
  r.country = "NL";
  r.ports_ok = false;
  r.udp_ok = true;
  r.checked_at = 1734567890.5;
  const Json dict = r.to_dict();
  // A prefix test: the members must come in this order, not merely be present.
  EXPECT_EQ(dump_json(dict).rfind(R"({"key": ")" + r.key + R"(", "name": "name", "protocol": "vless", "endpoint")", 0),
            0u);
  EXPECT_NE(dump_json(dict).find(R"("latency_ms": 120.0)"), std::string::npos);
  // The checks have three states: null means not checked, which must not turn into false on the
  // way through the file.
  EXPECT_NE(dump_json(dict).find(R"("local_ok": null, "ports_ok": false, "udp_ok": true)"), std::string::npos);
  // Comparing whole objects covers the fields not named here, and as_node brings back the source
  // too.
  EXPECT_EQ(Result::from_dict(dict), r);
  EXPECT_EQ(r.as_node(), node);
  EXPECT_EQ(dict["node"].begin().key(), "protocol");
}

TEST(NodeDict, WrittenPieceByPieceEqualsTheTree) {
  // Quotes, non-ASCII text and a nested array make the two ways of writing agree on escaping and
  // indentation as well.
  Node node = make_node("vless", R"({"type": "vless", "tls": {"enabled": true, "alpn": ["h2"]}, "n": "é\"x"})");
  node.name = "Имя \"в кавычках\"";
  node.source = "https://lists.example/sub";
  for (const JsonStyle style : {JSON_ONE_LINE, JSON_INDENT_2}) {
    std::string out;
    {
      JsonWriter writer(out, style);
      node.write_dict(writer);
    }
    EXPECT_EQ(out, dump_json(node.to_dict(), style));
  }
  EXPECT_EQ(Node::from_dict(node.to_dict()), node);
}

TEST(ResultRecord, FromDictDefaultsAndIgnoresUnknownMembers) {
  const Result r =
      Result::from_dict(Json::parse(R"({"key": "k", "name": "n", "protocol": "vless", "endpoint": "h:1", "x": 5})"));
  EXPECT_FALSE(r.alive);
  EXPECT_EQ(r.score, 0.0);
  EXPECT_FALSE(r.latency_ms.has_value());
  EXPECT_FALSE(r.udp_ok.has_value());
  EXPECT_TRUE(r.node.empty());
  // With no node stored there is nothing to judge by, and the answer is OK even though the
  // protocol is vless.
  EXPECT_EQ(r.protection(), PROTECTION_OK);
}

TEST(ResultRecord, NonFiniteRealsSurviveTheFile) {
  // The writer stores NaN and infinity as null; they read back as the default.
  Result r = Result::from_dict(Json::parse(R"({"key": "k", "name": "n", "protocol": "vless", "endpoint": "h:1"})"));
  r.score = std::numeric_limits<double>::infinity();
  r.checked_at = std::numeric_limits<double>::quiet_NaN();
  const Result back = Result::from_dict(*parse_json(dump_json(r.to_dict())));
  EXPECT_EQ(back.score, 0.0);
  EXPECT_EQ(back.checked_at, 0.0);
}

TEST(ResultRecord, FromDictAndAsNodeRefuseMalformedEntries) {
  // In turn: a required member missing, then wrong types for the key, a flag, an optional number
  // and the node, and last a document that is no object.
  const char* bad_results[] = {
      R"({"name": "n", "protocol": "vless", "endpoint": "h:1"})",
      R"({"key": 5, "name": "n", "protocol": "vless", "endpoint": "h:1"})",
      R"({"key": "k", "name": "n", "protocol": "vless", "endpoint": "h:1", "alive": "yes"})",
      R"({"key": "k", "name": "n", "protocol": "vless", "endpoint": "h:1", "latency_ms": "1"})",
      R"({"key": "k", "name": "n", "protocol": "vless", "endpoint": "h:1", "node": []})",
      R"([1, 2])",
  };
  for (const char* text : bad_results) {
    EXPECT_THROW((void)Result::from_dict(Json::parse(text)), ValueError) << text;
  }
  // Stricter than a result: an unknown member is refused here too. The port must be an integer
  // that fits, so text, 2.5 and the largest unsigned 64-bit value all fail.
  const char* bad_nodes[] = {
      R"({"protocol": "vless", "server": "h", "port": 1, "name": "n"})",
      R"({"protocol": "vless", "server": "h", "port": 1, "name": "n", "outbound": {}, "extra": 1})",
      R"({"protocol": "vless", "server": "h", "port": "1", "name": "n", "outbound": {}})",
      R"({"protocol": "vless", "server": "h", "port": 1, "name": "n", "outbound": []})",
      R"({"protocol": "vless", "server": "h", "port": 18446744073709551615, "name": "n", "outbound": {}})",
      R"({"protocol": "vless", "server": "h", "port": 2.5, "name": "n", "outbound": {}})",
  };
  for (const char* text : bad_nodes) {
    Result r;
    r.node = Json::parse(text);
    EXPECT_THROW((void)r.as_node(), ValueError) << text;
  }
  // The source is the one member that may be absent, and it reads back as empty.
  Result without_source;
  without_source.node = Json::parse(R"({"protocol": "vless", "server": "h", "port": 1, "name": "n", "outbound": {}})");
  EXPECT_EQ(without_source.as_node().source, "");
  // The result's own protocol was not set, so the rating comes from the stored node: vless without
  // TLS.
  EXPECT_EQ(without_source.protection(), PROTECTION_NONE);
}

}  // namespace
}  // namespace brisvane
