// The strict reading of Base64: what WireGuard keys and Cloudflare's answers
// are written in, where anything but the standard padded form is an error.

#include "core/base64.h"

#include "support/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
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

// The tests' encoder and the strict decoder agree on every length of tail.
TEST(Base64, WhatTheTestsEncodeDecodesBack) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length <= 64; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
      bytes += static_cast<char>(random() & 0xFF);
    }
    EXPECT_EQ(decode(testing::base64(bytes)), bytes) << "length " << length;
  }
}

}  // namespace
}  // namespace brisvane::base64
