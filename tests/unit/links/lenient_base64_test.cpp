#include "links/lenient_base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisvane::parsers {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> bytes;  // none: decoding fails
};

TEST(LenientBase64, DecodesAsPublishersWriteIt) {
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},  // padding restored
      {"aGVsbA", "hell"},
      {" aGVs\nbG8= ", "hello"},          // blanks trimmed, line break skipped
      {"YWJjZGVm\r\nZ2hp", "abcdefghi"},  // skipped characters count toward the length
      {"-_-_", "\xfb\xff\xbf"},           // URL-safe alphabet reads as the standard one
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ==YWJj", "a"},  // a completing "=" ends the data
      {"YQ=", "a"},
      {"YW=Jj", "abc"},  // an early "=" is skipped and data resets its count
      {"YQ= =", "a"},    // a skipped character between two "=" does not reset it
      {"YWJjZA=\n=", "abcd"},
      {"\xc2\xa0"
       "aGVsbG8=\xc2\xa0",
       "hello"},  // Unicode blanks at the ends are trimmed
      {"", ""},
      {"====", ""},
      {"!!!!", ""},
      {"Y", std::nullopt},    // one data character left over
      {"Y=Q", std::nullopt},  // "=" after one data character does not count
      {"Y Q", std::nullopt},  // the blank makes the length 3: one "=" is too few
      {"YWJj ZA", std::nullopt},
      {"YWJjZGVm\nZ2g", std::nullopt},  // wrapped text without its own "=" fails
      {"YQ=\xc3\xa9", std::nullopt},    // non-ASCII anywhere fails
      {"aGVs\xc2\xa0"
       "bG8=",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_lenient_base64(c.input), c.bytes) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace brisvane::parsers
