#include "links/parsers.h"
#include "core/state.h"
#include "support/base64.h"
#include "support/temp_dir.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace brisvane::parsers {
namespace {

using testing::base64;

std::string dumped(const std::optional<Node>& node) {
  return node ? dump_json(node->to_dict()) : std::string();
}

std::vector<std::string> dumped(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& node : nodes) {
    out.push_back(dump_json(node.to_dict()));
  }
  return out;
}

// Each link with the node object it must give (protocol, server, port, name,
// outbound, source), or "" for no node.
struct LinkCase {
  std::string link;
  std::string node;
};

TEST(ParseUri, BuildsTheOutboundOfEachKind) {
  const LinkCase cases[] =
      {
          // REALITY without "fp" gets the chrome fingerprint; the host comes out lower-case.
          {"vless://"
           "UUID-1@Example.COM:443?security=reality&pbk=PBK&sid=ab&sni=www.apple.com&type=tcp&flow=xtls-rprx-vision#R1",
           R"({"protocol": "vless", "server": "example.com", "port": 443, "name": "R1", "outbound": {"type": "vless", "server": "example.com", "server_port": 443, "uuid": "UUID-1", "flow": "xtls-rprx-vision", "tls": {"enabled": true, "server_name": "www.apple.com", "insecure": false, "utls": {"enabled": true, "fingerprint": "chrome"}, "reality": {"enabled": true, "public_key": "PBK", "short_id": "ab"}}}, "source": ""})"},
          // an "fp" parameter is kept as given.
          {"vless://UUID-1@example.com:443?security=reality&pbk=PBK&sid=ab&fp=firefox#R2",
           R"({"protocol": "vless", "server": "example.com", "port": 443, "name": "R2", "outbound": {"type": "vless", "server": "example.com", "server_port": 443, "uuid": "UUID-1", "tls": {"enabled": true, "server_name": "example.com", "insecure": false, "utls": {"enabled": true, "fingerprint": "firefox"}, "reality": {"enabled": true, "public_key": "PBK", "short_id": "ab"}}}, "source": ""})"},
          // no "security": no TLS block (a VLESS node without encryption); the ws path is decoded twice.
          {"vless://id@h.example:80?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example&encryption=none#plain",
           R"({"protocol": "vless", "server": "h.example", "port": 80, "name": "plain", "outbound": {"type": "vless", "server": "h.example", "server_port": 80, "uuid": "id", "transport": {"type": "ws", "path": "/ws?ed=2048", "headers": {"Host": "cdn.example"}}}, "source": ""})"},
          // capital scheme, upper-case host, empty ALPN item dropped, blanks kept, allowInsecure.
          {"VLESS://id@HOST.Example:443?security=TLS&alpn=h2,,http/1.1, h3&fp=chrome&allowInsecure=1",
           R"({"protocol": "vless", "server": "host.example", "port": 443, "name": "host.example:443", "outbound": {"type": "vless", "server": "host.example", "server_port": 443, "uuid": "id", "tls": {"enabled": true, "server_name": "host.example", "insecure": true, "alpn": ["h2", "http/1.1", " h3"], "utls": {"enabled": true, "fingerprint": "chrome"}}}, "source": ""})"},
          // xtls reads as tls; transports the engine is not given (kcp) leave plain TCP.
          {"vless://id@h.example:443?security=xtls&sni=s.example&type=kcp",
           R"({"protocol": "vless", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "vless", "server": "h.example", "server_port": 443, "uuid": "id", "tls": {"enabled": true, "server_name": "s.example", "insecure": false}}, "source": ""})"},
          // vless needs a host, a port and a user name before any ":".
          {"vless://@h.example:443?security=tls", ""},
          {"vless://:pw@h.example:443", ""},
          {"vless://id@h.example", ""},
          {"vless://id@h.example:0", ""},
          // a numeric "ed" turns on early data; any other "ed" drops the link.
          {"vless://id@h.example:443?security=tls&type=ws&ed=2048",
           R"({"protocol": "vless", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "vless", "server": "h.example", "server_port": 443, "uuid": "id", "tls": {"enabled": true, "server_name": "h.example", "insecure": false}, "transport": {"type": "ws", "path": "/", "headers": {"Host": "h.example"}, "max_early_data": 2048, "early_data_header_name": "Sec-WebSocket-Protocol"}}, "source": ""})"},
          {"vless://id@h.example:443?security=tls&type=ws&ed=abc", ""},
          // h2 is the http transport.
          {"vless://id@h.example:443?security=tls&type=h2&host=a.example&path=%252Fx",
           R"({"protocol": "vless", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "vless", "server": "h.example", "server_port": 443, "uuid": "id", "tls": {"enabled": true, "server_name": "a.example", "insecure": false}, "transport": {"type": "http", "host": ["a.example"], "path": "/x"}}, "source": ""})"},
          // trojan without "security" runs over TLS; the user part is one password, decoded.
          {"trojan://pa%3Ass%40w:rd@T.example:443#t%20name",
           R"({"protocol": "trojan", "server": "t.example", "port": 443, "name": "t name", "outbound": {"type": "trojan", "server": "t.example", "server_port": 443, "password": "pa:ss@w:rd", "tls": {"enabled": true, "server_name": "t.example", "insecure": false}}, "source": ""})"},
          // explicit security none, or anything else outside tls/reality/xtls, means no TLS.
          {"trojan://p@h.example:443?security=none",
           R"({"protocol": "trojan", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "trojan", "server": "h.example", "server_port": 443, "password": "p"}, "source": ""})"},
          {"trojan://p@h.example:443?security=bogus&sni=x",
           R"({"protocol": "trojan", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "trojan", "server": "h.example", "server_port": 443, "password": "p"}, "source": ""})"},
          // grpc takes serviceName, or else the path without its slashes.
          {"trojan://p@h.example:443?type=grpc&serviceName=svc%2Fa&path=%2Fp",
           R"({"protocol": "trojan", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "trojan", "server": "h.example", "server_port": 443, "password": "p", "tls": {"enabled": true, "server_name": "h.example", "insecure": false}, "transport": {"type": "grpc", "service_name": "svc/a"}}, "source": ""})"},
          {"trojan://p@h.example:443?type=grpc&path=%2F%2Fsvc%2F",
           R"({"protocol": "trojan", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "trojan", "server": "h.example", "server_port": 443, "password": "p", "tls": {"enabled": true, "server_name": "h.example", "insecure": false}, "transport": {"type": "grpc", "service_name": "svc"}}, "source": ""})"},
          // httpupgrade.
          {"trojan://p@h.example:443?type=httpupgrade&host=u.example",
           R"({"protocol": "trojan", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "trojan", "server": "h.example", "server_port": 443, "password": "p", "tls": {"enabled": true, "server_name": "u.example", "insecure": false}, "transport": {"type": "httpupgrade", "host": "u.example", "path": "/"}}, "source": ""})"},
          // hysteria2: password from "auth" when the user part is empty; obfs is always salamander.
          {
              "hy2://@h.example:443?auth=secret&sni=s.example&insecure=1&obfs-password=ob&obfs=other#H", R"({"protocol": "hysteria2", "server": "h.example", "port": 443, "name": "H", "outbound": {"type": "hysteria2", "server": "h.example", "server_port": 443, "password": "secret", "tls": {"enabled": true, "server_name": "s.example", "insecure": true}, "obfs": {"type": "salamander", "password": "ob"}}, "source": ""})"},
          // no user part and no "auth": empty password.
          {"hysteria2://h.example:443",
           R"({"protocol": "hysteria2", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "hysteria2", "server": "h.example", "server_port": 443, "password": "", "tls": {"enabled": true, "server_name": "h.example", "insecure": false}}, "source": ""})"},
          // user part with ":" and escapes; IPv6 host without brackets.
          {"hy2://us%20er:p%40ss@[2001:DB8::1]:8443",
           R"({"protocol": "hysteria2", "server": "2001:db8::1", "port": 8443, "name": "2001:db8::1:8443", "outbound": {"type": "hysteria2", "server": "2001:db8::1", "server_port": 8443, "password": "us er:p@ss", "tls": {"enabled": true, "server_name": "2001:db8::1", "insecure": false}}, "source": ""})"},
          // port ranges and lists make the reader fail.
          {"hy2://pw@h.example:443-450", ""},
          {"hy2://pw@h.example:443,444", ""},
          // Shadowsocks: base64 user part (unpadded).
          {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#SS%201",
           R"({"protocol": "shadowsocks", "server": "1.2.3.4", "port": 8388, "name": "SS 1", "outbound": {"type": "shadowsocks", "server": "1.2.3.4", "server_port": 8388, "method": "aes-256-gcm", "password": "pass"}, "source": ""})"},
          // a plain user part whose alphabet characters happen to form whole base64 groups decodes to junk: no node.
          {"ss://aes-256-gcm:p%40ss@h.example:443#plain", ""},
          // a plain user part that is not base64 is percent-decoded instead.
          {"ss://aes-128-gcm:p%40ss1@h.example:443#n",
           R"({"protocol": "shadowsocks", "server": "h.example", "port": 443, "name": "n", "outbound": {"type": "shadowsocks", "server": "h.example", "server_port": 443, "method": "aes-128-gcm", "password": "p@ss1"}, "source": ""})"},
          // the older form: base64 of the whole method:password@host:port; brackets removed.
          {"ss://YWVzLTEyOC1nY206cGE6c3NAWzIwMDE6ZGI4OjoyXTo4Mzg4#old",
           R"({"protocol": "shadowsocks", "server": "2001:db8::2", "port": 8388, "name": "old", "outbound": {"type": "shadowsocks", "server": "2001:db8::2", "server_port": 8388, "method": "aes-128-gcm", "password": "pa:ss"}, "source": ""})"},
          // plugins are not supported; a "/" before the label leaves a port that is not all digits.
          {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388/?plugin=obfs-local#x", ""},
          {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388/#x", ""},
          // ports outside 1..65535 yield no node.
          {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:0#x", ""},
          {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:70000#x", ""},
          // vmess: fields trimmed, null sni/alpn/fp are absent, server_name falls back to host.
          {"vmess://"
           "eyJ2IjogIjIiLCAicHMiOiAiVk0iLCAiYWRkIjogIiAxLjIuMy40ICIsICJwb3J0IjogIjQ0MyIsICJpZCI6ICIgdXVpZCAiLCAiYWlkIjo"
           "gIjAiLCAic2N5IjogIiIsICJuZXQiOiAid3MiLCAidHlwZSI6ICJub25lIiwgImhvc3QiOiAiY2RuLmV4YW1wbGUiLCAicGF0aCI6ICIvd3"
           "MlMjB4IiwgInRscyI6ICJ0bHMiLCAic25pIjogbnVsbCwgImFscG4iOiBudWxsLCAiZnAiOiBudWxsfQ==",
           R"({"protocol": "vmess", "server": "1.2.3.4", "port": 443, "name": "VM", "outbound": {"type": "vmess", "server": "1.2.3.4", "server_port": 443, "uuid": "uuid", "security": "auto", "alter_id": 0, "tls": {"enabled": true, "server_name": "cdn.example", "insecure": false}, "transport": {"type": "ws", "path": "/ws x", "headers": {"Host": "cdn.example"}}}, "source": ""})"},
          // numbers as numbers, unpadded payload, empty tls means none.
          {"vmess://"
           "eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiA0NDMsICJpZCI6ICJ1IiwgImFpZCI6IDY0LCAic2N5IjogImFlcy0xMjgtZ2NtIiwgInR"
           "scyI6ICIifQ",
           R"({"protocol": "vmess", "server": "v.example", "port": 443, "name": "v.example:443", "outbound": {"type": "vmess", "server": "v.example", "server_port": 443, "uuid": "u", "security": "aes-128-gcm", "alter_id": 64}, "source": ""})"},
          // port 0, out of range, negative, not a number or a real: no node.
          {"vmess://eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiAiMCIsICJpZCI6ICJ1In0=", ""},
          {"vmess://eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiA3MDAwMCwgImlkIjogInUifQ==", ""},
          {"vmess://eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiAtMSwgImlkIjogInUifQ==", ""},
          {"vmess://eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiAiYWJjIiwgImlkIjogInUifQ==", ""},
          {"vmess://eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiA0NDMuMCwgImlkIjogInUifQ==", ""},
          // aid that is not an integer.
          {"vmess://eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiA0NDMsICJpZCI6ICJ1IiwgImFpZCI6ICJ4In0=", ""},
          // fields are read as their text: 123 becomes "123", a list its printed form.
          {"vmess://"
           "eyJhZGQiOiAidi5leGFtcGxlIiwgInBvcnQiOiA0NDMsICJpZCI6ICJ1IiwgIm5ldCI6ICJncnBjIiwgInBhdGgiOiAiL3N2Yy8iLCAidGx"
           "zIjogInRscyIsICJhbHBuIjogWyJoMiIsICJodHRwLzEuMSJdLCAicHMiOiAxMjN9",
           R"({"protocol": "vmess", "server": "v.example", "port": 443, "name": "123", "outbound": {"type": "vmess", "server": "v.example", "server_port": 443, "uuid": "u", "security": "auto", "alter_id": 0, "tls": {"enabled": true, "server_name": "v.example", "insecure": false, "alpn": ["['h2'", " 'http/1.1']"]}, "transport": {"type": "grpc", "service_name": "svc"}}, "source": ""})"},
          // byte-order mark, pretty-printed JSON, port with blanks and an underscore; vmess REALITY has no key.
          {"vmess://77u/"
           "ewogICAgImFkZCI6ICJ2LmV4YW1wbGUiLAogICAgInBvcnQiOiAiIDRfNDMgIiwKICAgICJpZCI6ICJ1IiwKICAgICJ0bHMiOiAicmVhbGl"
           "0eSIsCiAgICAic25pIjogInMuZXhhbXBsZSIKfQ==",
           R"({"protocol": "vmess", "server": "v.example", "port": 443, "name": "v.example:443", "outbound": {"type": "vmess", "server": "v.example", "server_port": 443, "uuid": "u", "security": "auto", "alter_id": 0, "tls": {"enabled": true, "server_name": "s.example", "insecure": false, "utls": {"enabled": true, "fingerprint": "chrome"}, "reality": {"enabled": true, "public_key": "", "short_id": ""}}}, "source": ""})"},
          // "ed" belongs to WebSocket: other transports ignore even a bad one.
          {"vless://id@h.example:443?security=tls&type=tcp&ed=abc",
           R"({"protocol": "vless", "server": "h.example", "port": 443, "name": "h.example:443", "outbound": {"type": "vless", "server": "h.example", "server_port": 443, "uuid": "id", "tls": {"enabled": true, "server_name": "h.example", "insecure": false}}, "source": ""})"},
          // hosts in other alphabets come out lower-case too.
          {"trojan://p@ПРИМЕР.РФ:443?security=none",
           R"({"protocol": "trojan", "server": "пример.рф", "port": 443, "name": "пример.рф:443", "outbound": {"type": "trojan", "server": "пример.рф", "server_port": 443, "password": "p"}, "source": ""})"},
          // JSON that is not an object.
          {"vmess://WzEsIDJd", ""},
          // other schemes, and a scheme name alone.
          {"tuic://u:p@h.example:443", ""},
          {"vless", ""},
          {"vmess", ""},
          {"ss", ""},
      };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(dumped(parse_uri(c.link)), c.node) << "link: " << c.link;
  }
}

TEST(ParseUri, NodesComeBackEqualFromTheResultsCache) {
  // Numbers read back from a file have another kind in the tree than the ones
  // the reader writes; the rebuilt node must still be the same node.
  testing::TempDir dir;
  const std::string links[] = {
      "vless://id@h.example:443?security=tls&type=ws&ed=2048#a",
      "vmess://" + base64(R"({"add":"v.example","port":8443,"id":"u","aid":"64","net":"grpc","path":"/svc"})"),
      "ss://YWVzLTEyOC1nY206cGFzcw==@1.2.3.4:8388#s",
  };
  std::vector<Result> results;
  std::vector<Node> nodes;
  for (const std::string& link : links) {
    std::optional<Node> node = parse_uri(link, "https://lists.example/sub");
    ASSERT_TRUE(node) << link;
    results.push_back(Result::for_node(*node));
    nodes.push_back(std::move(*node));
  }
  state::save_results(results, dir.path() / "results.json", system_clock());
  const state::CachedResults cached = state::load_results(dir.path() / "results.json");
  ASSERT_EQ(cached.results.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(cached.results[i].as_node(), nodes[i]) << links[i];
    EXPECT_EQ(cached.results[i].as_node().key(), nodes[i].key()) << links[i];
  }
}

TEST(ParseUri, TrimsTheLinkAndSetsTheSource) {
  const std::optional<Node> node = parse_uri("  \ttrojan://p@h.example:443#t \n", "https://lists.example/sub");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "t");
  EXPECT_EQ(node->source, "https://lists.example/sub");
}

TEST(ParseUri, DerivedValuesOfParsedNodes) {
  struct Case {
    std::string link;
    std::string_view protection;
    std::string_view security;
    std::string transport;
  };
  const Case cases[] = {
      {"vless://id@h:443?security=none", PROTECTION_NONE, "none", "tcp"},
      {"vless://id@h:443?security=tls&type=ws", PROTECTION_OK, "tls", "ws"},
      {"vless://id@h:443?security=tls&allowInsecure=true", PROTECTION_UNVERIFIED, "tls", "tcp"},
      {"vless://id@h:443?security=reality&insecure=1&type=grpc", PROTECTION_OK, "reality", "grpc"},
      {"trojan://p@h:443?security=none", PROTECTION_OK, "none", "tcp"},
      {"trojan://p@h:443?type=httpupgrade", PROTECTION_OK, "tls", "httpupgrade"},
      {"hy2://p@h:443?insecure=yes", PROTECTION_UNVERIFIED, "tls", "tcp"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388", PROTECTION_OK, "none", "tcp"},
  };
  for (const Case& c : cases) {
    const std::optional<Node> node = parse_uri(c.link);
    ASSERT_TRUE(node) << "link: " << c.link;
    EXPECT_EQ(node->protection(), c.protection) << "link: " << c.link;
    EXPECT_EQ(node->security(), c.security) << "link: " << c.link;
    EXPECT_EQ(node->transport(), c.transport) << "link: " << c.link;
    EXPECT_FALSE(node->outbound.contains("tag")) << "link: " << c.link;
    EXPECT_EQ(node->outbound.to_json()["server"], node->server) << "link: " << c.link;
    EXPECT_EQ(node->outbound.to_json()["server_port"], node->port) << "link: " << c.link;
  }
}

// The comment line puts "+" and "/" into the blob whatever its alignment.
const std::string PLAIN_LIST =
    "# ??????~~~~~~\n"
    "vless://id@v.example:443?security=tls&sni=s.example#V\n"
    "trojan://pw@t.example:443#T\n"
    "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#S\n"
    "hy2://pw@h.example:443#H\n"
    "vmess://" +
    base64(R"({"add":"m.example","port":"443","id":"u","ps":"M"})") + "\n";

// PLAIN_LIST with trailing blanks, so that its base64 form ends in "==".
std::string list_needing_two_pads() {
  std::string list = PLAIN_LIST;
  while (list.size() % 3 != 1) {
    list += ' ';
  }
  return list;
}

TEST(ParseBlob, Base64BlobGivesTheSameNodesAsThePlainList) {
  const std::vector<std::string> plain = dumped(parse_blob(PLAIN_LIST));
  ASSERT_EQ(plain.size(), 5u);
  const std::string padded = base64(list_needing_two_pads());
  ASSERT_TRUE(padded.ends_with("=="));
  std::string unpadded = padded.substr(0, padded.size() - 2);
  std::string url_safe = padded;
  for (char& c : url_safe) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  ASSERT_NE(url_safe, padded);  // the list does hold "+" or "/" in base64
  for (const std::string& blob : {padded, unpadded, url_safe, "\n  " + padded + "\n\n"}) {
    EXPECT_EQ(dumped(parse_blob(blob)), plain) << "blob: " << blob;
  }
}

TEST(ParseBlob, ByteOrderMarkDoesNotHideTheFirstLink) {
  const std::vector<std::string> plain = dumped(parse_blob(PLAIN_LIST));
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(dumped(parse_blob(bom + PLAIN_LIST)), plain);
  EXPECT_EQ(dumped(parse_blob(base64(bom + PLAIN_LIST))), plain);
}

TEST(ParseBlob, PlainTextIsNeverDecoded) {
  // A link within the first 2048 characters marks a plain list, even when
  // later lines are base64.
  const std::string text = "# list\nhy2://pw@h.example:443#first\n" + base64("trojan://pw@t.example:443#T\n");
  EXPECT_EQ(parse_blob(text).size(), 1u);
  // A long plain list whose first link comes late is still read line by line
  // once decoding fails.
  const std::string late = std::string(3000, '#') + "\ntrojan://pw@t.example:443#T\n";
  EXPECT_EQ(parse_blob(late).size(), 1u);
  // A wrapped blob without "=" whose length, line breaks counted, is not a
  // multiple of four cannot be decoded: it is read as lines, none a link.
  std::string wrapped = base64(list_needing_two_pads());
  wrapped = wrapped.substr(0, wrapped.size() - 2);
  wrapped.insert(40, "\n");
  EXPECT_TRUE(parse_blob(wrapped).empty());
}

TEST(ParseBlob, SplitsAtEveryLineBreakAndSkipsCommentsAndBlanks) {
  const std::string text =
      "# header\r\n"
      "\r\n"
      "   trojan://pw@a.example:443#A   \r\n"
      "\t# indented comment\n"
      "trojan://pw@b.example:443#B\x0b"
      "trojan://pw@c.example:443#C\x0c"
      "trojan://pw@d.example:443#D\xc2\x85"      // NEL
      "trojan://pw@e.example:443#E\xe2\x80\xa8"  // LINE SEPARATOR
      "trojan://pw@f.example:443#F\x1e"
      "trojan://pw@a.example:443#A\n"  // duplicates are kept
      "socks://x@y:1\n"
      "#trojan://pw@z.example:443#Z";
  std::vector<std::string> names;
  for (const Node& node : parse_blob(text, "src")) {
    names.push_back(node.name);
    EXPECT_EQ(node.source, "src");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "A"}));
}

// A text that is not UTF-8 is read line by line, each bad line repaired;
// that must read exactly as the whole text repaired first. Bad bytes sit
// beside every kind of line break, white space and the byte-order mark.
TEST(ParseBlob, TextWithBadBytesReadsAsTheRepairedText) {
  const std::string bad[] = {"\xff", "\xe2\x80", "\xf0\x9f\x98", "\xc0\xaf", "\xed\xa0\x80"};
  const std::string links[] = {
      "trojan://pw@a.example:443#A",
      "vless://id@b.example:443?security=tls&type=ws&path=%2Fp#%F0%9F%87%A9B",
      "ss://YWVzLTI1Ni1nY206cGFzcw@c.example:8388#C",
  };
  const std::string breaks[] = {"\n", "\r\n", "\x0b", "\xc2\x85", "\xe2\x80\xa8", "\xc2\xa0\n", " \t\n"};
  for (const std::string& junk : bad) {
    for (const std::string& line_break : breaks) {
      const std::string variants[] = {
          "\xEF\xBB\xBF" + junk + line_break + links[0] + line_break + links[1] + junk + line_break + links[2],
          links[0] + junk + line_break + junk + links[1] + line_break + "# " + junk + line_break + links[2] + junk,
          junk + " " + links[0] + line_break + links[1] + line_break + line_break + junk + line_break + links[2],
          links[0] + "\xe2" + line_break + "\x80" + links[1] + line_break + links[2] + "\xc2" + line_break,
      };
      for (const std::string& text : variants) {
        ASSERT_FALSE(text::is_valid_utf8(text));
        EXPECT_EQ(parse_blob(text, "src"), parse_blob(text::decode_utf8_lossy(text), "src"))
            << ::testing::PrintToString(text);
      }
    }
  }
}

TEST(ParseBlob, EmptyAndJunkTextGiveNothing) {
  for (const std::string& text : std::vector<std::string>{"", "   \n\n ", "====", "not a list", "# only\n# comments"}) {
    EXPECT_TRUE(parse_blob(text).empty()) << "text: " << text;
  }
}

bool strings_valid(const Node& node) {
  bool valid = text::is_valid_utf8(node.protocol) && text::is_valid_utf8(node.server) &&
               text::is_valid_utf8(node.name) && text::is_valid_utf8(node.source);
  const std::function<void(const Json&)> walk = [&](const Json& value) {
    if (value.is_string()) {
      valid = valid && text::is_valid_utf8(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
      for (const auto& [name, member] : value.items()) {
        valid = valid && text::is_valid_utf8(name);
        walk(member);
      }
    } else if (value.is_array()) {
      for (const Json& element : value) {
        walk(element);
      }
    }
  };
  walk(node.outbound.to_json());
  return valid;
}

TEST(Malformed, NeverThrowsAndKeepsTextValid) {
  const std::string vmess_bad_utf8 = "vmess://" + base64("{\"add\":\"a\xff\",\"port\":1,\"id\":\"u\"}");
  const std::string cases[] = {
      "vless://id@h.example:443#bad\xff\xfe name",  // invalid UTF-8 in the label
      "vless://id@h\xc3.example:443",
      "vless://i\xe2\x82"
      "d@h.example:443",
      std::string("vless://id@h.example:443#a\0b", 28),  // NUL bytes
      std::string("ss://\0\0\0@h:1", 12),
      "trojan://pw@h.example:99999999999999999999999",  // huge, negative and signed ports
      "trojan://pw@h.example:-443",
      "trojan://pw@h.example:+443",
      "vless://id@h.example:443?path=%%%&host=%E2%82&sni=%F0%9F%98#%C3%28%zz%",  // broken escapes
      "vless://id@[::ffff:1.2.3.4]:443",                                         // odd IPv6 forms
      "vless://id@[::1]]:443",
      "vless://id@[[::1]:443",
      "vless://id@[]:443",
      "vless://id@[::1]x:443",
      "hy2://[fe80::1%25]:443",
      "ss://YWVzLTI1Ni1nY206cGFzcw@[[::1]]:8388",
      "ss://YWVzLTI1Ni1nY206cGFzcw@:8388",
      "vmess://" + base64("\"just text\""),  // vmess JSON that is no object
      "vmess://" + base64("null"),
      "vmess://" + base64("{\"add\":{\"k\":[1,2.5,null,true]},\"port\":1,\"id\":\"u\"}"),
      "vmess://" + base64("{\"add\":\"a\",\"port\":1e400,\"id\":\"u\"}"),
      "vmess://" + base64(std::string(200, '[') + std::string(200, ']')),  // nesting too deep
      vmess_bad_utf8,
      "vmess://%%%%",
      "vless://id@a.example:443#one vless://id@b.example:443#two",  // glued links
      "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#oness://YWVzLTI1Ni1nY206cGFzcw@5.6.7.8:8388#two",
      "vmess://",
      "ss://",
      "hy2://",
      "://",
      "vless://\xef\xbc\x9a@h:1",
  };
  for (const std::string& link : cases) {
    std::optional<Node> node;
    ASSERT_NO_THROW(node = parse_uri(link)) << "link: " << link;
    if (node) {
      EXPECT_TRUE(strings_valid(*node)) << "link: " << link;
    }
    std::vector<Node> nodes;
    ASSERT_NO_THROW(nodes = parse_blob(link + "\n" + link)) << "link: " << link;
    for (const Node& n : nodes) {
      EXPECT_TRUE(strings_valid(n)) << "link: " << link;
    }
  }
  // Invalid bytes in the label become U+FFFD; the node still reads.
  const std::optional<Node> node = parse_uri(cases[0]);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "bad\xef\xbf\xbd\xef\xbf\xbd name");
  // A vmess payload that is not UTF-8 is no JSON at all.
  EXPECT_FALSE(parse_uri(vmess_bad_utf8));
  // Glued links read as one, the rest of the line in the label.
  const std::optional<Node> glued = parse_uri(cases[24]);
  ASSERT_TRUE(glued);
  EXPECT_EQ(glued->name, "one vless://id@b.example:443#two");
}

TEST(Malformed, OneMegabyteLines) {
  const std::string long_label = "vless://id@h.example:443?security=tls#" + std::string(1 << 20, 'n');
  const std::optional<Node> node = parse_uri(long_label);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name.size(), std::size_t{1} << 20);
  const std::string junk_lines[] = {
      std::string(1 << 20, 'A'),
      "vmess://" + std::string(1 << 20, 'e'),
      "ss://" + std::string(1 << 20, '@'),
      "vless://" + std::string(1 << 20, '['),
      "trojan://pw@h:443?" + std::string(1 << 20, '&'),
  };
  for (const std::string& line : junk_lines) {
    EXPECT_NO_THROW((void)parse_blob(line + "\n" + line)) << "line starts: " << line.substr(0, 20);
  }
}

// Inputs that once crashed the reader (found by fuzzing): a scheme name
// alone on a line reached the vmess and Shadowsocks readers, which cut a
// prefix the line did not have.
TEST(Regressions, SchemeNameAloneOnALine) {
  for (const std::string& line :
       std::vector<std::string>{"vmess", "ss", "VMESS", "vless", "trojan", "hy2", "hysteria2"}) {
    EXPECT_FALSE(parse_uri(line)) << "line: " << line;
  }
  EXPECT_TRUE(parse_blob("vmess\x1c://eyJ2\nss\x1c://x").empty());
  for (const auto& entry : std::filesystem::directory_iterator(BRISVANE_TEST_DATA "/../../fuzz/regressions/parsers")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NO_THROW((void)parse_blob(input)) << entry.path();
    EXPECT_NO_THROW((void)parse_uri(input)) << entry.path();
  }
}

}  // namespace
}  // namespace brisvane::parsers
