#include "net/url.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net {
namespace {

struct Split {
  std::string input;
  std::string scheme;
  std::string host;
  int port;
  std::string target;
};

TEST(Url, SplitsAbsoluteUrls) {
  const std::vector<Split> cases{
      {"http://example.org", "http", "example.org", 80, "/"},
      {"https://Example.ORG/Path/To?q=1#frag", "https", "example.org", 443, "/Path/To?q=1"},
      {"HTTP://host:8080?only=query", "http", "host", 8080, "/?only=query"},
      {"  https://raw.example.com/a/b/sub.txt \r\n", "https", "raw.example.com", 443, "/a/b/sub.txt"},
      {"http://user:secret@host/p", "http", "host", 80, "/p"},
      {"http://[::1]:9000/x", "http", "::1", 9000, "/x"},
      {"http://127.0.0.1:12080/generate_204", "http", "127.0.0.1", 12080, "/generate_204"},
      {"http://host:/empty-port", "http", "host", 80, "/empty-port"},
      // What a request line cannot carry is escaped; existing escapes stay.
      {"http://h/a b/\xd0\xaf?q=\"x\"|%20", "http", "h", 80, "/a%20b/%D0%AF?q=%22x%22%7C%20"},
      {"http://h/line\r\nInjected: yes", "http", "h", 80, "/line%0D%0AInjected:%20yes"},
  };
  for (const Split& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = parse_url(c.input);
    EXPECT_EQ(url.scheme_name(), c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
  }
}

TEST(Url, RefusesWhatIsNotAUsableUrl) {
  for (const char* input :
       {"", "example.org/path", "mailto:someone@example.org", "ftp://example.org/", "socks5://127.0.0.1:1080",
        "http://", "http:///path", "http://host:0/", "http://host:65536/", "http://host:8o/", "http://ho st/",
        "http://xn--d1a\xd0\xb0.ru/", "http://[::1/", "http://[not-v6]/", "//example.org/"}) {
    SCOPED_TRACE(input);
    EXPECT_THROW((void)parse_url(input), InvalidUrlError);
  }
}

TEST(Url, AnIPv6LiteralIsTheAddressAlone) {
  // The system's reader stops at a NUL and takes anything after "%" as a
  // zone; none of it may reach the Host header.
  for (const std::string& input : {std::string("http://[2001:db8::\0]/", 21), std::string("http://[::1\0evil]/", 18),
                                   std::string("http://[fe80::1%eth0]/"), std::string("http://[fe80::1%25eth0]/"),
                                   std::string("http://[::1%\r\nX-Injected: yes]/"), std::string("http://[::1 ]/"),
                                   std::string("http://[::g]/")}) {
    SCOPED_TRACE(input);
    EXPECT_THROW((void)parse_url(input), InvalidUrlError);
  }
  for (const char* input : {"http://[::ffff:192.0.2.1]/", "http://[2001:DB8::1]:8080/"}) {
    SCOPED_TRACE(input);
    const Url url = parse_url(input);
    EXPECT_EQ(parse_url(url.text()).host, url.host);
  }
}

TEST(Url, AuthorityAndTextOmitDefaultPorts) {
  EXPECT_EQ(parse_url("https://h:443/x").authority(), "h");
  EXPECT_EQ(parse_url("https://h:8443/x").authority(), "h:8443");
  EXPECT_EQ(parse_url("http://[::1]/x").authority(), "[::1]");
  EXPECT_EQ(parse_url("http://[::1]/x").host_port(), "[::1]:80");
  EXPECT_EQ(parse_url("HTTPS://H:443/x?y").text(), "https://h/x?y");
}

TEST(Url, ResolvesRedirectLocations) {
  // The examples of RFC 3986 section 5.4 that apply to http, from this base.
  const Url base = parse_url("http://a/b/c/d;p?q");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/z", "https://other:8443/z"},
      {"/with space", "http://a/with%20space"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(resolve_url(base, reference).text(), expected);
  }
  EXPECT_THROW((void)resolve_url(base, "ftp://elsewhere/"), InvalidUrlError);
}

TEST(Url, EncodesQueryParameters) {
  EXPECT_EQ(percent_encode("vless subscription pushed:>2025-01-01"), "vless%20subscription%20pushed%3A%3E2025-01-01");
  EXPECT_EQ(percent_encode("a-b_c.d~"), "a-b_c.d~");
  EXPECT_EQ(encode_query({{"q", "topic:v2ray-config"}, {"sort", "updated"}, {"per_page", "50"}}),
            "q=topic%3Av2ray-config&sort=updated&per_page=50");
  EXPECT_EQ(encode_query({{"q", "тест&="}}), "q=%D1%82%D0%B5%D1%81%D1%82%26%3D");
}

}  // namespace
}  // namespace brisvane::net
