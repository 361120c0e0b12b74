// The bytes of a request: its line in both forms, whose headers win, the
// framing that is always ours, and the checks that keep a caller's text from
// changing what is sent.

#include "net/wire.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net {
namespace {

Request request_of(std::string method, Headers headers = {}, std::string body = "") {
  Request request;
  request.method = std::move(method);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

TEST(Wire, RequestHeadsAsTheyGoOnTheWire) {
  const Url plain = parse_url("http://example.org/p?q=1");
  const Url odd_port = parse_url("http://example.org:8080/p");
  const Url secure = parse_url("https://[::1]/x");
  struct Case {
    const char* name;
    Request request;
    const Url& url;
    Headers client;
    HeadOptions options;
    std::string wire;
  };
  const std::vector<Case> cases{
      {"plain GET", request_of("GET"), plain, {}, {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"absolute form through a proxy", request_of("GET"), odd_port, {}, {.absolute_form = true},
       "GET http://example.org:8080/p HTTP/1.1\r\nHost: example.org:8080\r\nAccept: */*\r\n"
       "Accept-Encoding: identity\r\n\r\n"},
      {"IPv6 host in brackets, default port left out", request_of("HEAD"), secure, {}, {},
       "HEAD /x HTTP/1.1\r\nHost: [::1]\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"client headers, the request's winning by name", request_of("GET", {{"user-agent", "mine"}, {"X-Own", "1"}}),
       plain, {{"User-Agent", "client"}, {"X-Client", "c"}}, {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.org\r\nX-Client: c\r\nuser-agent: mine\r\nX-Own: 1\r\n"
       "Accept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"Accept and Accept-Encoding of the caller replace ours", request_of("GET", {{"accept", "text/plain"}}), plain,
       {{"Accept-Encoding", "gzip"}}, {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept-Encoding: gzip\r\naccept: text/plain\r\n\r\n"},
      {"a Host of the request replaces ours", request_of("GET", {{"HOST", "other.example"}}), plain, {}, {},
       "GET /p?q=1 HTTP/1.1\r\nHOST: other.example\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"a Host of the client replaces ours", request_of("GET"), plain, {{"Host", "client.example"}}, {},
       "GET /p?q=1 HTTP/1.1\r\nHost: client.example\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"POST: the body's length is ours, whatever the headers say",
       request_of("POST", {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}, {"Content-Type", "a/b"}},
                  "abc"),
       plain, {{"content-length", "5"}, {"TRANSFER-ENCODING", "gzip"}}, {},
       "POST /p?q=1 HTTP/1.1\r\nHost: example.org\r\nContent-Type: a/b\r\nAccept: */*\r\n"
       "Accept-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc"},
      {"framing headers of the client are dropped too", request_of("GET"), plain,
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"an empty POST still states its length", request_of("POST"), plain, {}, {},
       "POST /p?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"a GET with a body states it", request_of("GET", {}, "xy"), plain, {}, {},
       "GET /p?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
       "Content-Length: 2\r\n\r\nxy"},
      {"close after", request_of("PUT", {}, "z"), plain, {}, {.close_after = true},
       "PUT /p?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
       "Content-Length: 1\r\nConnection: close\r\n\r\nz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_head(c.request, c.url, c.client, c.options), c.wire);
  }
}

TEST(Wire, ConnectHeadNamesTheTunnelsTarget) {
  EXPECT_EQ(connect_head("example.org:443"), "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
  EXPECT_EQ(connect_head("[2001:db8::1]:8443"),
            "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n");
}

TEST(Wire, HeadersThatWouldChangeTheRequestAreRefused) {
  const std::vector<Headers> refused{
      {{"X-Split", "a\r\nInjected: yes"}},
      {{"X-Lf", "a\nb"}},
      {{"X-Cr", "a\rb"}},
      {{"X-Nul", std::string("a\0b", 3)}},
      {{"", "empty name"}},
      {{"Two Words", "v"}},
      {{"Colon:Name", "v"}},
      {{"Tab\tName", "v"}},
      {{"Name\r\nX-Injected", "v"}},
      {{"Ünicode", "v"}},
      {{"(comment)", "v"}},
      {{"Fine", "ok"}, {"Bad/Name", "v"}},
  };
  for (const Headers& headers : refused) {
    SCOPED_TRACE(headers.back().first + ": " + headers.back().second);
    EXPECT_THROW(check_headers(headers), ValueError);
  }
  EXPECT_NO_THROW(check_headers({{"X-Fine_1.~!#$%&'*+^`|", "tabs\tand UTF-8: ё, quotes \"\", colons: yes"},
                                 {"Empty-Value", ""}}));
}

TEST(Wire, TokensAndHeaderNames) {
  for (const char* token : {"GET", "M-SEARCH", "x!#$%&'*+-.^_`|~9"}) {
    EXPECT_TRUE(is_token(token)) << token;
  }
  for (const char* text : {"", "GET /", "a\"b", "a,b", "a;b", "a=b", "a{b}", "\x7f", "\xd0\xaf"}) {
    EXPECT_FALSE(is_token(text)) << text;
  }
  const Headers headers{{"Content-TYPE", "x"}};
  EXPECT_TRUE(has_header(headers, "content-type"));
  EXPECT_FALSE(has_header(headers, "Content"));
}

}  // namespace
}  // namespace brisvane::net
