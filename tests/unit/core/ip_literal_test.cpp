/*
 * Checks the readers of IP address texts from tables, one row for each form. The first test asks
 * only whether a text is an address, the second compares the numbers read from it. The yes-or-no
 * check takes a zone after "%" while the parser refuses one, so the two tables differ on that
 * input.
 */
#include "core/ip_literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::ip_literal {
namespace {

TEST(IpAddresses, TextualForms) {
  struct Case {
    std::string text;
    bool ipv6;
  };
  const Case cases[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"2001:db8::1", true},
      {"2001:DB8:0:0:0:0:0:1", true},
      {"1:2:3:4:5:6:7::", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"fe80::1%eth0", true},
      {"", false},
      {":", false},
      {":::", false},
      {"1:2", false},
      {"1::2::3", false},
      {":1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},  // "::" must stand for at least one group
      {"12345::", false},
      {"g::", false},
      {"::01.2.3.4", false},  // leading zero in an IPv4 octet
      {"::256.1.1.1", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"fe80::1%", false},
      {"fe80::1%a%b", false},
      {"1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ipv6_address(c.text), c.ipv6) << "text: " << c.text;
  }
  // Exactly four octets up to 255; a lone 0 passes, but 04 does not.
  EXPECT_TRUE(is_ipv4_address("0.10.255.1"));
  EXPECT_FALSE(is_ipv4_address("1.2.3"));
  EXPECT_FALSE(is_ipv4_address("1.2.3.4.5"));
  EXPECT_FALSE(is_ipv4_address("1.2.3.04"));
  EXPECT_FALSE(is_ipv4_address("1.2.3.256"));
}

TEST(IpAddresses, ParsedValues) {
  struct Case {
    std::string text;
    std::optional<Ipv6Groups> groups;
  };
  const Case cases[] = {
      {"::", Ipv6Groups{}},
      {"::1", Ipv6Groups{0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", Ipv6Groups{1, 0, 0, 0, 0, 0, 0, 0}},
      {"2001:DB8::ff:1", Ipv6Groups{0x2001, 0xdb8, 0, 0, 0, 0, 0xff, 1}},
      {"1:2:3:4:5:6:7::", Ipv6Groups{1, 2, 3, 4, 5, 6, 7, 0}},
      {"::ffff:192.0.2.1", Ipv6Groups{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}},
      {"1:2:3:4:5:6:255.255.0.1", Ipv6Groups{1, 2, 3, 4, 5, 6, 0xffff, 0x0001}},
      {"fe80::1%eth0", std::nullopt},  // a zone is no part of an address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ipv6(c.text), c.groups) << "text: " << c.text;
  }
  EXPECT_EQ(parse_ipv4("192.0.2.255"), (Ipv4Bytes{192, 0, 2, 255}));
  EXPECT_EQ(parse_ipv4("1.2.3.04"), std::nullopt);
}

}  // namespace
}  // namespace brisvane::ip_literal
