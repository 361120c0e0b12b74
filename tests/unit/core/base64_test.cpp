// The strict reading of Base64: what WireGuard keys and Cloudflare's answers
// are written in, where anything but the standard padded form is an error.

#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisvane::base64 {
namespace {

TEST(Base64, StrictDecodingTakesTheStandardPaddedFormOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      // RFC 4648's own examples.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAEC", std::string("\x00\x01\x02", 3)},
      {"Zg", std::nullopt},  // padding missing
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},  // at most two "="
      {"====", std::nullopt},
      {"Zg==Zm8=", std::nullopt},  // padding inside
      {"Zm=v", std::nullopt},
      {"-_-_", std::nullopt},  // the URL-safe alphabet
      {"Zm9v\n", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm9\xd0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.text), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace brisvane::base64
