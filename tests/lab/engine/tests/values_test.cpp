// The value syntaxes the stand-in reads as the engine does: Go durations,
// netip addresses and prefixes, UUIDs and the engine's mapping of other
// texts, the addresses ip_is_private matches.

#include "config_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brisvane::lab {
namespace {

using namespace std::chrono_literals;

// Checks the parsers for configuration values, mostly with one table of texts to accept and one to
// refuse. A result tests as true on success and then holds the value; for durations and prefixes
// the error text is compared as well, word for word with Go's. Parsed addresses feed the checks on
// prefix containment and on private ranges. The tests share no data, so each can run alone.
TEST(GoDuration, ReadsGoSyntaxWithDaysAndRefusesTheRest) {
  // Both spellings of the micro sign are covered: C2 B5 is U+00B5 and CE BC is U+03BC. A sign
  // applies to the whole value, so -1.5h is -90 minutes.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> good = {
      {"0", 0ns},          {"3m", 3min},        {"1d", 24h},   {"-1.5h", -90min}, {"2h45m", 165min},
      {"300ms", 300ms},    {"1.5s", 1500ms},    {"+10s", 10s}, {".5s", 500ms},    {"1us", 1us},
      {"1\xC2\xB5s", 1us}, {"1\xCE\xBCs", 1us}, {"1ns", 1ns},  {"1d12h", 36h},
  };
  for (const auto& [text, expected] : good) {
    auto parsed = parse_duration(text);
    // Must stop the test on failure, since the next line dereferences the value.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error;
    EXPECT_EQ(*parsed.value, expected) << text;
  }
  // A unit runs up to the next digit or dot, which explains the odd names in the messages: "1h-2m"
  // reports "h-", because a sign is accepted just at the front.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"3 minutes", "time: unknown unit \" minutes\" in duration \"3 minutes\""},
      {"1w", "time: unknown unit \"w\" in duration \"1w\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
  };
  for (const auto& [text, message] : bad) {
    auto parsed = parse_duration(text);
    EXPECT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error, message) << text;
  }
}

TEST(NetipForms, AddressesAndPrefixesAsGoParsesThem) {
  for (const char* address :
       {"127.0.0.1", "0.0.0.0", "::", "::1", "3fff::5", "fe80::1%eth0", "::ffff:1.2.3.4", "2001:db8:0:0:0:0:0:1"}) {
    EXPECT_TRUE(parse_addr(address)) << address;
  }
  // Among the refused forms are a leading zero in an octet, brackets, nine groups and a second
  // "::".
  for (const char* address : {"localhost", "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "[::1]",
                              "1:2:3:4:5:6:7:8:9", "1::2::3", "::ffff:1.2.3"}) {
    EXPECT_FALSE(parse_addr(address)) << address;
  }
  for (const char* prefix : {"172.19.0.1/30", "fdfe:dcba:9876::1/126", "0.0.0.0/0", "::/0", "10.2.0.2/32"}) {
    EXPECT_TRUE(parse_prefix(prefix)) << prefix;
  }
  // A length may not exceed 32 for IPv4 or 128 for IPv6, and may not have a leading zero, so /08
  // fails although /8 would be in range.
  for (const char* prefix : {"172.19.0.1", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "x/8"}) {
    EXPECT_FALSE(parse_prefix(prefix)) << prefix;
  }
  EXPECT_EQ(parse_prefix("172.19.0.1").error, "netip.ParsePrefix(\"172.19.0.1\"): no '/'");
  auto prefix = parse_prefix("203.0.113.0/24");
  EXPECT_TRUE(prefix_contains(*prefix.value, *parse_addr("203.0.113.77").value));
  EXPECT_FALSE(prefix_contains(*prefix.value, *parse_addr("203.0.114.1").value));
  // An IPv4-mapped IPv6 address is not unwrapped here, so an IPv4 prefix does not contain it even
  // when its last four bytes match.
  EXPECT_FALSE(prefix_contains(*prefix.value, *parse_addr("::ffff:203.0.113.77").value));
}

TEST(PrivateAddresses, MatchWhatTheEngineCountsAsNotPublic) {
  for (const char* address :
       {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.1.1", "224.0.0.1", "0.0.0.0",
        "::1", "::", "fd00::1", "fe80::1", "ff02::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_private_address(*parse_addr(address).value)) << address;
  }
  for (const char* address : {"8.8.8.8", "172.32.0.1", "100.64.0.1", "203.0.113.5", "3fff::5", "2606:4700::1"}) {
    EXPECT_FALSE(is_private_address(*parse_addr(address).value)) << address;
  }
}

TEST(UserIds, UuidFormsAreReadAndOtherTextBecomesTheEnginesUuidV5) {
  const std::string canonical = "b831381d-6324-4d53-ad4f-8cda48b30811";
  for (const char* form : {"b831381d-6324-4d53-ad4f-8cda48b30811", "B831381D-6324-4D53-AD4F-8CDA48B30811",
                           "b831381d63244d53ad4f8cda48b30811", "{b831381d-6324-4d53-ad4f-8cda48b30811}",
                           "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811"}) {
    EXPECT_EQ(effective_uuid(form), canonical) << form;
  }
  // Values of Python's uuid.uuid5(uuid.UUID(int=0), text), the mapping Xray and the engine use.
  EXPECT_EQ(effective_uuid("myid"), "9f1c3ad0-bc65-5b82-85f5-6e0f931bc7aa");
  EXPECT_EQ(effective_uuid("not-a-uuid"), "9b70e619-d7b3-55b1-b743-756ebd573b4e");
  EXPECT_EQ(effective_uuid(""), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  // One digit short of a UUID: such text is not an error but is hashed like other text.
  EXPECT_EQ(effective_uuid("b831381d-6324-4d53-ad4f-8cda48b3081"),
            format_uuid(uuid_v5_nil("b831381d-6324-4d53-ad4f-8cda48b3081")));
}

TEST(KeysAndRanges, Base64AlphabetsHexAndPortRanges) {
  // 43 characters carry 258 bits, that is 32 bytes and 2 bits left over. The next two lines show
  // that this alphabet refuses both padding and the characters "+" and "/".
  EXPECT_EQ(base64_decode("18wZj_2_ZYf6XvWYOizQSTMTCq9bU_3eao3LGXRQL_g", Base64Alphabet::RawUrl)->size(), 32U);
  EXPECT_FALSE(base64_decode("18wZj_2_ZYf6XvWYOizQSTMTCq9bU_3eao3LGXRQL_g=", Base64Alphabet::RawUrl));
  EXPECT_FALSE(base64_decode("18wZj+2/ZYf6XvWYOizQSTMTCq9bU+3eao3LGXRQL+g", Base64Alphabet::RawUrl));
  EXPECT_EQ(base64_decode("AAAAAAAAAAAAAAAAAAAAAA==", Base64Alphabet::StdPadded)->size(), 16U);
  EXPECT_FALSE(base64_decode("AAAAAAAAAAAAAAAAAAAAAA", Base64Alphabet::StdPadded));
  EXPECT_FALSE(base64_decode("AA=A", Base64Alphabet::StdPadded));
  // The length is passed because the text starts with a zero byte, and without it the string would
  // be empty.
  EXPECT_EQ(base64_encode(std::string("\x00\x01\x02", 3)), "AAEC");
  EXPECT_EQ(*hex_decode("0123456789abcdef"), std::string("\x01\x23\x45\x67\x89\xab\xcd\xef"));
  EXPECT_FALSE(hex_decode("abc"));
  // Empty input is a success with no bytes, unlike the odd number of digits above, which gives no
  // value.
  EXPECT_TRUE(hex_decode("")->empty());
  // The end may be left out but the start may not: "443:" is valid and ":443" is refused.
  for (const char* range : {"2080:3000", "443:", "0:65535"}) {
    EXPECT_TRUE(valid_port_range(range)) << range;
  }
  for (const char* range : {"443", "2080-3000", ":443", "1:70000", "a:b"}) {
    EXPECT_FALSE(valid_port_range(range)) << range;
  }
}

}  // namespace
}  // namespace brisvane::lab
