#include "core/errors.h"
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net {
namespace {

Response with_type(std::string content_type, std::string body = "") {
  Response response;
  response.status = 200;
  response.headers = {{"Content-Type", std::move(content_type)}};
  response.body = std::move(body);
  return response;
}

TEST(Response, CharsetComesFromTheContentTypeParameter) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"text/plain; charset=UTF-8", "utf-8"},
      {"text/html;charset=\"windows-1251\"", "windows-1251"},
      {"text/plain; format=flowed; Charset = koi8-r ", "koi8-r"},
      {"text/plain; charset='cp866'", "cp866"},
      {"text/plain; charset=", std::nullopt},
      {"text/plain", std::nullopt},
      {"application/json; encoding=latin1", std::nullopt},
  };
  for (const auto& [type, charset] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(with_type(type).charset(), charset);
  }
  EXPECT_EQ(Response{}.charset(), std::nullopt);
}

TEST(Response, HeaderLookupIgnoresCase) {
  Response response;
  response.headers = {{"Location", "/first"}, {"location", "/second"}};
  EXPECT_EQ(response.header("LOCATION"), "/first");
  EXPECT_EQ(response.header("Content-Type"), std::nullopt);
}

TEST(Response, TextFallsBackToUtf8ForUnknownCharsets) {
  EXPECT_EQ(with_type("text/plain; charset=windows-1251", "\xdf").text(), "Я");
  EXPECT_EQ(with_type("text/plain; charset=x-unknown", "\xd0\xaf\xff").text(), "Я\xef\xbf\xbd");
  Response untyped;
  untyped.body = "\xd0\xaf";
  EXPECT_EQ(untyped.text(), "Я");
}

TEST(Response, RaiseForStatusOnlyFrom400) {
  Response response;
  response.reason = "Found";
  for (int status : {200, 204, 302, 399}) {
    response.status = status;
    EXPECT_NO_THROW(response.raise_for_status()) << status;
  }
  response.status = 403;
  response.reason = "Forbidden";
  try {
    response.raise_for_status();
    ADD_FAILURE() << "no failure";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(error_text(e), "HttpStatusError: 403 Forbidden");
  }
}

}  // namespace
}  // namespace brisvane::net
