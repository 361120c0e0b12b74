// The node checks without the network: figures and their rounding, error
// texts, what a geolocation answer yields, and the bytes of the UDP check.

#include "scan/tester_rules.h"
#include "links/parsers.h"
#include "scan/tester.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brisvane::tester {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Median, MiddleValueOrMeanOfTheTwoMiddleOnes) {
  struct Case {
    std::vector<double> samples;
    double median;
  };
  const std::vector<Case> cases = {
      {{120, 80, 400}, 120}, {{100, 200}, 150}, {{42}, 42}, {{4, 1, 3, 2}, 2.5}, {{7, 7, 1}, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(median(c.samples), c.median) << ::testing::PrintToString(c.samples);
  }
}

TEST(RoundTo, RoundsTheExactBinaryValueWithTiesToEven) {
  struct Case {
    double value;
    int decimals;
    double rounded;
  };
  const std::vector<Case> cases = {
      {120.04, 1, 120.0}, {0.25, 1, 0.2},  // an exact tie goes to the even digit
      {0.35, 1, 0.3},                      // 0.35 is 0.34999... in binary
      {0.05, 1, 0.1},                      // and 0.05 is 0.05000...03
      {2.675, 2, 2.67},                    // scaling by 100 first would give 2.68
      {149.95, 1, 149.9}, {1.005, 2, 1.0}, {0.8000000000000002, 2, 0.8}, {-3.25, 1, -3.2}, {1e300, 1, 1e300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_to(c.value, c.decimals), c.rounded) << c.value << " to " << c.decimals;
  }
}

TEST(ErrorTexts, HealthStatusAndTheHoldAsWholeSeconds) {
  EXPECT_EQ(health_error(403), "health 403");
  EXPECT_EQ(hold_text(std::chrono::duration<double>(15.0)), "оборвался через 15с (похоже на DPI)");
  EXPECT_EQ(hold_text(std::chrono::duration<double>(2.5)), "оборвался через 2с (похоже на DPI)");
  EXPECT_EQ(hold_text(std::chrono::duration<double>(14.6)), "оборвался через 15с (похоже на DPI)");
  EXPECT_NE(hold_text(std::chrono::duration<double>(0.4)).find("DPI"), std::string::npos);
}

TEST(PortOfProxy, TheNumberAfterTheLastColon) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"http://127.0.0.1:20000", 20000},
      {"http://127.0.0.1:20000/", 20000},
      {"http://[::1]:8080", 8080},
      {"http://127.0.0.1", std::nullopt},  // the colon of the scheme
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:12x", std::nullopt},
  };
  for (const auto& [proxy, port] : cases) {
    EXPECT_EQ(port_of_proxy(proxy), port) << proxy;
  }
}

TEST(ExitOfAnswer, AddressAndUpperCaseCountryOrNothingSoThatTheNextServiceIsAsked) {
  const MetaEndpoint first{"http://geo/json", "query", "countryCode"};
  struct Case {
    std::string body;
    std::optional<std::pair<std::string, std::string>> exit;
  };
  using Exit = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {R"({"query": "203.0.113.7", "countryCode": "ru"})", Exit{"203.0.113.7", "RU"}},
      {R"({"query": "203.0.113.7"})", Exit{"203.0.113.7", ""}},
      {R"({"query": "203.0.113.7", "countryCode": null})", Exit{"203.0.113.7", ""}},
      {R"({"query": "2001:db8::7", "countryCode": "De"})", Exit{"2001:db8::7", "DE"}},
      // Outside text is taken only in its own form: an address literal, two letters.
      {R"({"query": 17, "countryCode": "de"})", std::nullopt},
      {R"({"query": "exit.example", "countryCode": "de"})", std::nullopt},
      {R"({"query": "203.0.113.7 ", "countryCode": "de"})", std::nullopt},
      {R"({"query": "203.0.113.7\u001b[2J", "countryCode": "de"})", std::nullopt},
      {R"({"query": "203.0.113.7", "countryCode": "DEU"})", Exit{"203.0.113.7", ""}},
      {R"({"query": "203.0.113.7", "countryCode": "D"})", Exit{"203.0.113.7", ""}},
      {R"({"query": "203.0.113.7", "countryCode": "Д1"})", Exit{"203.0.113.7", ""}},
      {R"({"query": "203.0.113.7", "countryCode": "\u0420\u0424"})", Exit{"203.0.113.7", ""}},
      {R"({"query": "203.0.113.7", "countryCode": ["RU"]})", Exit{"203.0.113.7", ""}},
      {R"({"query": "203.0.113.7", "countryCode": ")" + std::string(32000, 'X') + R"("})", Exit{"203.0.113.7", ""}},
      {R"({"query": "", "countryCode": "RU"})", std::nullopt},
      {R"({"query": null, "countryCode": "RU"})", std::nullopt},
      {R"({"query": false})", std::nullopt},
      {R"({"query": 0})", std::nullopt},
      {R"({"query": []})", std::nullopt},
      {R"({"ip": "203.0.113.7"})", std::nullopt},  // the other service's member
      // Longer than any address or country code: what a node made up to be kept.
      {R"({"query": ")" + std::string(65, '1') + R"("})", std::nullopt},
      {R"({"query": "203.0.113.7", "countryCode": ")" + std::string(65, 'r') + R"("})",
       Exit{"203.0.113.7", ""}},
      {R"(["203.0.113.7"])", std::nullopt},
      {"<html>rate limited</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ExitFields> got = exit_of_answer(c.body, first);
    ASSERT_EQ(got.has_value(), c.exit.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->ip, c.exit->first) << c.body;
      EXPECT_EQ(got->country, c.exit->second) << c.body;
    }
  }
  const MetaEndpoint second{"https://geo2/json", "ip", "country"};
  const std::optional<ExitFields> other = exit_of_answer(R"({"ip": "198.51.100.2", "country": "nl"})", second);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ip, "198.51.100.2");
  EXPECT_EQ(other->country, "NL");
}

TEST(SpeedFigure, MegabitsPerSecondFromAtLeastOnePiece) {
  using Seconds = std::chrono::duration<double>;
  const std::optional<double> cut_off = speed_figure(1'500'000, Seconds(15.0), CHUNK_BYTES);
  ASSERT_TRUE(cut_off);
  EXPECT_EQ(round_to(*cut_off, 2), 0.8);
  EXPECT_EQ(speed_figure(65536, Seconds(1.0), CHUNK_BYTES), 65536 * 8 / 1e6);
  EXPECT_EQ(speed_figure(65535, Seconds(1.0), CHUNK_BYTES), std::nullopt);
  EXPECT_EQ(speed_figure(2'000'000, Seconds(0.0), CHUNK_BYTES), std::nullopt);
}

TEST(UdpCheckBytes, SocksRequestsAndTheStunBindingRequestByteForByte) {
  EXPECT_EQ(Bytes(SOCKS_GREETING.begin(), SOCKS_GREETING.end()), (Bytes{0x05, 0x01, 0x00}));
  EXPECT_EQ(Bytes(SOCKS_UDP_ASSOCIATE.begin(), SOCKS_UDP_ASSOCIATE.end()),
            (Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));

  const StunTransaction id{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  const auto request = stun_binding_request(id);
  EXPECT_EQ(Bytes(request.begin(), request.end()), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0xA0, 0xA1,
                                                          0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB}));

  const Bytes datagram = socks_udp_datagram({74, 125, 250, 129}, 19302, request);
  ASSERT_EQ(datagram.size(), 30u);
  EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 10),
            (Bytes{0x00, 0x00, 0x00, 0x01, 74, 125, 250, 129, 0x4B, 0x66}));
  EXPECT_EQ(Bytes(datagram.begin() + 10, datagram.end()), Bytes(request.begin(), request.end()));
  EXPECT_EQ(UDP_ANSWER_MIN_BYTES, 30u);
}

TEST(RelayPortOf, BigEndianPortOfAGrantedReplyOnly) {
  EXPECT_EQ(relay_port_of({0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1F, 0x90}), 8080);
  EXPECT_EQ(relay_port_of({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0xFF, 0xFE}), 65534);
  EXPECT_EQ(relay_port_of({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90}), std::nullopt);
  EXPECT_EQ(relay_port_of({0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), std::nullopt);
}

TEST(BlankResult, NodeFieldsAndADeepCopyCheckedNowEverythingElseDefault) {
  const std::vector<Node> nodes =
      parsers::parse_blob("trojan://secret@203.0.113.9:443?security=tls&type=ws#Узел", "https://example.org/sub");
  ASSERT_EQ(nodes.size(), 1u);
  testing::FakeClock clock(1'700'000'000.5);
  const Result blank = blank_result(nodes[0], clock);
  EXPECT_EQ(blank.key, nodes[0].key());
  EXPECT_EQ(blank.name, "Узел");
  EXPECT_EQ(blank.endpoint, "203.0.113.9:443");
  EXPECT_EQ(blank.source, "https://example.org/sub");
  EXPECT_EQ(blank.security, "tls");
  EXPECT_EQ(blank.transport, "ws");
  EXPECT_EQ(blank.node, nodes[0].to_dict());
  EXPECT_EQ(blank.checked_at, 1'700'000'000.5);
  EXPECT_FALSE(blank.alive);
  EXPECT_FALSE(blank.stable);
  EXPECT_EQ(blank.error, "");
  EXPECT_FALSE(blank.latency_ms || blank.speed_mbps || blank.local_ok || blank.ports_ok || blank.udp_ok);

  const Result failed = failed_result(nodes[0], std::string(BAD_CONFIG), clock);
  EXPECT_EQ(failed.error, "движок не принял конфиг узла");
  EXPECT_EQ(failed.key, blank.key);
}

}  // namespace
}  // namespace brisvane::tester
