// Where a redirect leads and what the request becomes on the way: which
// statuses are followed, which turn into a GET without a body, and which
// headers stay behind when the host changes.

#include "net/redirects.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brisvane::net {
namespace {

const Headers SENT{{"Authorization", "Bearer t"},
                   {"cookie", "c=1"},
                   {"Proxy-Authorization", "Basic p"},
                   {"Content-Type", "text/plain"},
                   {"X-Keep", "kept"}};
const Headers WITHOUT_BODY_TYPE{
    {"Authorization", "Bearer t"}, {"cookie", "c=1"}, {"Proxy-Authorization", "Basic p"}, {"X-Keep", "kept"}};
const Headers WITHOUT_CREDENTIALS{{"Content-Type", "text/plain"}, {"X-Keep", "kept"}};

TEST(Redirects, StatusMethodAndLocationDecideTheNextHop) {
  const Url from = parse_url("https://a.example/dir/page?x=1");
  struct Row {
    int status;
    std::string method;
    std::optional<std::string> location;
    std::string next;  // "" for no next hop
    std::string method_after;
    bool body_kept;
    Headers headers_after;
  };
  const std::vector<Row> rows{
      // Not a redirect, or nowhere to go: the answer is the final one.
      {200, "GET", "/elsewhere", "", "GET", true, SENT},
      {304, "GET", "/elsewhere", "", "GET", true, SENT},
      {300, "GET", "/elsewhere", "", "GET", true, SENT},
      {302, "GET", std::nullopt, "", "GET", true, SENT},
      // Followed as they were sent.
      {301, "GET", "/moved", "https://a.example/moved", "GET", true, SENT},
      {302, "GET", "next?y=2", "https://a.example/dir/next?y=2", "GET", true, SENT},
      {301, "PUT", "../up", "https://a.example/up", "PUT", true, SENT},
      {307, "POST", "/again", "https://a.example/again", "POST", true, SENT},
      {308, "POST", "/again#frag", "https://a.example/again", "POST", true, SENT},
      // 303, and 301/302 after a POST: a GET without a body (HEAD stays HEAD).
      {301, "POST", "/done", "https://a.example/done", "GET", false, WITHOUT_BODY_TYPE},
      {302, "POST", "/done", "https://a.example/done", "GET", false, WITHOUT_BODY_TYPE},
      {303, "POST", "/done", "https://a.example/done", "GET", false, WITHOUT_BODY_TYPE},
      {303, "PUT", "/done", "https://a.example/done", "GET", false, WITHOUT_BODY_TYPE},
      {303, "HEAD", "/done", "https://a.example/done", "HEAD", false, WITHOUT_BODY_TYPE},
      // Credentials do not go to another origin; the rest does.
      {308, "POST", "//a.example:8443/p", "https://a.example:8443/p", "POST", true, WITHOUT_CREDENTIALS},
      {302, "GET", "http://a.example/plain", "http://a.example/plain", "GET", true, WITHOUT_CREDENTIALS},
      {302, "GET", "http://B.example/x", "http://b.example/x", "GET", true, WITHOUT_CREDENTIALS},
      {307, "POST", "https://b.example/x", "https://b.example/x", "POST", true, WITHOUT_CREDENTIALS},
      {303, "POST", "https://b.example/x", "https://b.example/x", "GET", false, {{"X-Keep", "kept"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " after " + row.method + " to " + row.location.value_or("(none)"));
    Request request;
    request.method = row.method;
    request.body = "data";
    request.headers = SENT;
    const NextHop next = follow_redirect(request, from, row.status, row.location, 0);
    if (row.next.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(next));
    } else {
      ASSERT_TRUE(std::holds_alternative<Url>(next));
      EXPECT_EQ(std::get<Url>(next).text(), row.next);
    }
    EXPECT_EQ(request.method, row.method_after);
    EXPECT_EQ(request.body, row.body_kept ? "data" : "");
    EXPECT_EQ(request.headers, row.headers_after);
  }
}

TEST(Redirects, TooManyOrUnusableLocationsAreRedirectErrors) {
  const Url from = parse_url("http://a.example/");
  struct Row {
    std::string location;
    int done;
    int max;
    std::string message;  // "" when the hop is allowed
  };
  const std::vector<Row> rows{
      {"/next", 9, 10, ""},
      {"/next", 10, 10, "слишком много перенаправлений (10): a.example"},
      {"/next", 0, 0, "слишком много перенаправлений (0): a.example"},
      {"ftp://files.example/x", 0, 10,
       "неверный адрес перенаправления с a.example: неподдерживаемая схема «ftp»: «ftp://files.example/x»"},
      {"http://bad host/", 0, 10,
       "неверный адрес перенаправления с a.example: неверное имя узла в URL: «http://bad host/»"},
      {"http://[::1%\r\nX: y]/", 0, 10,
       "неверный адрес перенаправления с a.example: неверный адрес IPv6 в URL: «http://[::1%\\r\\nX: y]/»"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location + " after " + std::to_string(row.done));
    Request request;
    request.max_redirects = row.max;
    const NextHop next = follow_redirect(request, from, 302, row.location, row.done);
    if (row.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<Url>(next));
    } else {
      ASSERT_TRUE(std::holds_alternative<Failure>(next));
      EXPECT_EQ(std::get<Failure>(next), (Failure{"RedirectError", row.message}));
    }
  }
}

TEST(Redirects, ARequestThatKeepsRedirectsGetsTheAnswerItself) {
  Request request;
  request.redirects = Redirects::Keep;
  request.method = "POST";
  request.body = "data";
  const NextHop next = follow_redirect(request, parse_url("http://a.example/"), 303, "/done", 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(next));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "data");
}

}  // namespace
}  // namespace brisvane::net
