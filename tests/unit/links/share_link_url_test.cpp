#include "links/share_link_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace brisvane::parsers {
namespace {

TEST(PercentDecode, DecodesUtf8AndKeepsBrokenEscapes) {
  struct Case {
    std::string input;
    std::string kept_plus;
    std::string plus_as_blank;
  };
  const Case cases[] = {
      {"a%20b", "a b", "a b"},
      {"a+b%2B", "a+b+", "a b+"},
      {"%zz%4%", "%zz%4%", "%zz%4%"},  // not an escape: kept as written
      {"%41%", "A%", "A%"},
      {"%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"%E2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%C3", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // half a character: U+FFFD
      {"%ED%A0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // Escapes are decoded per run of ASCII text: a raw character between
      // two halves of a sequence leaves both halves broken.
      {"%D0\xc3\xa9%B8", "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd", "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd"},
      {"\xd0\x98%D0%98", "\xd0\x98\xd0\x98", "\xd0\x98\xd0\x98"},
      {std::string("%00x", 4), std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.input), c.kept_plus) << "input: " << c.input;
    EXPECT_EQ(percent_decode(c.input, PlusSign::AsBlank), c.plus_as_blank) << "input: " << c.input;
  }
}

TEST(LinkParams, FirstNonEmptyValueWins) {
  const LinkParams params = LinkParams::from_query("a=1&a=2&b=&c&=x&d=%41+B&&e=%zz&s%6Ei=host&sni=other&f=a=b");
  EXPECT_EQ(params.get("a"), "1");
  EXPECT_FALSE(params.contains("b"));  // empty value: as if absent
  EXPECT_FALSE(params.contains("c"));  // no "=": ignored
  EXPECT_EQ(params.get(""), "x");
  EXPECT_EQ(params.get("d"), "A B");
  EXPECT_EQ(params.get("e"), "%zz");
  EXPECT_EQ(params.get("sni"), "host");  // names are compared decoded
  EXPECT_EQ(params.get("f"), "a=b");
  EXPECT_EQ(params.get("missing"), "");
  EXPECT_FALSE(LinkParams::from_query("").contains(""));
}

struct Split {
  std::string host;
  std::optional<int> port;
  std::optional<std::string> user;
  std::string query;
  std::string fragment;
};

TEST(SplitShareLink, ReadsAuthorityQueryAndFragment) {
  struct Case {
    std::string uri;
    Split expected;
  };
  const Case cases[] = {
      {"vless://u@Example.COM:443/p?q=1#f", {"example.com", 443, "u", "q=1", "f"}},
      {"vless://u@[2001:DB8::1]:443", {"2001:db8::1", 443, "u", "", ""}},
      {"vless://u@[fe80::1%25Eth0]:443", {"fe80::1%25Eth0", 443, "u", "", ""}},  // the zone keeps its case
      {"vless://u@[v1.fe]:443", {"v1.fe", 443, "u", "", ""}},
      {"vless://a:b@c@h:1", {"h", 1, "a:b@c", "", ""}},  // the last "@" ends the user part
      {"vless://h:00443", {"h", 443, std::nullopt, "", ""}},
      {"vless://u@h:", {"h", std::nullopt, "u", "", ""}},
      {"vless://u@h", {"h", std::nullopt, "u", "", ""}},
      {"vless://u@:443", {"", 443, "u", "", ""}},
      {"vless://u@h:1#a?b", {"h", 1, "u", "", "a?b"}},
      {"vless://u@h:1?x=1#f#g", {"h", 1, "u", "x=1", "f#g"}},
      {"vless://u@h:1/path/x?y", {"h", 1, "u", "y", ""}},
      {"vless://u@h:1?q=a/b@c:2", {"h", 1, "u", "q=a/b@c:2", ""}},
      {"vless://u@h:65535", {"h", 65535, "u", "", ""}},
  };
  for (const Case& c : cases) {
    const auto result = split_share_link(c.uri);
    const auto* link = std::get_if<ShareLink>(&result);
    ASSERT_NE(link, nullptr) << "uri: " << c.uri;
    EXPECT_EQ(link->host, c.expected.host) << "uri: " << c.uri;
    EXPECT_EQ(link->port, c.expected.port) << "uri: " << c.uri;
    EXPECT_EQ(link->user ? std::optional<std::string>(*link->user) : std::nullopt, c.expected.user) << "uri: " << c.uri;
    EXPECT_EQ(link->query, c.expected.query) << "uri: " << c.uri;
    EXPECT_EQ(link->fragment, c.expected.fragment) << "uri: " << c.uri;
  }
}

TEST(SplitShareLink, RefusesMalformedAuthorities) {
  const std::string refused[] = {
      "vless://u@[::1:443",       // "[" without "]"
      "vless://u@::1]:443",       // "]" without "["
      "vless://u@[1.2.3.4]:443",  // IPv4 in brackets
      "vless://u@[zz]:443",       // not an address
      "vless://us[e]r@h:443",     // brackets in the user part count too
      "vless://u@h:65536",        // port out of range
      "vless://u@h:-1",
      "vless://u@h:443,444",  // port lists and ranges
      "vless://u@h:443-450",
      "vless://u@h:\xd9\xa4\xd9\xa4",  // digits outside ASCII
      "vless://u@h\xef\xbc\x9a"
      "443",  // a full-width colon normalises to ":"
      "vless://u@a\xe2\x84\x80"
      "c:1",  // U+2100 normalises to "a/c"
  };
  for (const std::string& uri : refused) {
    EXPECT_TRUE(std::holds_alternative<Unreadable>(split_share_link(uri))) << "uri: " << uri;
  }
}

TEST(SplitShareLink, TabsAndBreaksAreDroppedFirst) {
  std::string storage;
  EXPECT_EQ(without_tabs_and_breaks("vless://u@h:4\t43#a\tb", storage), "vless://u@h:443#ab");
  const std::string_view clean = "vless://u@h:443";
  EXPECT_EQ(without_tabs_and_breaks(clean, storage).data(), clean.data());  // no copy when not needed
}

}  // namespace
}  // namespace brisvane::parsers
