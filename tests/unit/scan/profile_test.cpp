// The network profile: what it counts, its file's exact text, the scorer,
// has_data, the summary, and files of the wrong shape.

#include "core/files.h"
#include "core/json.h"
#include "scan/profile.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::profile {
namespace {

Result result_of(std::string protocol, std::string security, std::string transport, std::string endpoint,
                 bool alive) {
  Result result;
  result.key = endpoint;
  result.protocol = std::move(protocol);
  result.security = std::move(security);
  result.transport = std::move(transport);
  result.endpoint = std::move(endpoint);
  result.alive = alive;
  return result;
}

Node node_of(const std::string& protocol, const std::string& outbound, int port) {
  Node node;
  node.protocol = protocol;
  node.server = "203.0.113.1";
  node.port = port;
  node.outbound = FrozenJson(Json::parse(outbound));
  return node;
}

TEST(NetworkProfile, UpdateCountsEachKindAndWritesTheExactFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "data" / "profile.json";
  testing::FakeClock clock(1'700'000'000.25);
  const std::vector<Result> results = {
      result_of("vless", "reality", "tcp", "203.0.113.1:443", true),
      result_of("shadowsocks", "none", "tcp", "2001:db8::1:8388", false),
      result_of("vless", "tls", "ws", "example.org:443", false),
      result_of("trojan", "", "", "203.0.113.2:", true),  // empty keys are not counted
  };
  const NetworkProfile profile = update(results, file, clock);
  EXPECT_EQ(profile.updated, 1'700'000'000.25);
  EXPECT_EQ(files::read_file(file).value_or(""), R"({
  "protocol": {
    "vless": [
      1,
      2
    ],
    "shadowsocks": [
      0,
      1
    ],
    "trojan": [
      1,
      1
    ]
  },
  "security": {
    "reality": [
      1,
      1
    ],
    "none": [
      0,
      1
    ],
    "tls": [
      0,
      1
    ]
  },
  "transport": {
    "tcp": [
      1,
      2
    ],
    "ws": [
      0,
      1
    ]
  },
  "port": {
    "443": [
      1,
      2
    ],
    "8388": [
      0,
      1
    ]
  },
  "updated": 1700000000.25
})");

  // A second update adds to the stored counts; the counts never decay.
  clock.advance(std::chrono::seconds(5));
  const NetworkProfile again = update({result_of("vless", "tls", "ws", "h:8080", true)}, file, clock);
  EXPECT_EQ(again.of(Kind::Protocol)[0], (std::pair<std::string, Tally>{"vless", {2, 3}}));
  EXPECT_EQ(again.of(Kind::Port).back().first, "8080");
  EXPECT_EQ(load(file), again);
  EXPECT_EQ(to_text(NetworkProfile{}),
            "{\n  \"protocol\": {},\n  \"security\": {},\n  \"transport\": {},\n  \"port\": {},\n  \"updated\": 0.0\n}");
}

TEST(NetworkProfile, ScorerIsTheMeanOfTheFourSmoothedRates) {
  const auto scorer_of = [](const char* text) { return scorer(from_text(text)); };
  const Node ws_tls = node_of("vless", R"({"type": "vless", "tls": {"enabled": true}, "transport": {"type": "ws"}})", 443);
  const Node plain = node_of("shadowsocks", R"({"type": "shadowsocks"})", 8388);

  EXPECT_DOUBLE_EQ(scorer_of("{}")(ws_tls), 0.5);
  const sampling::Scorer score = scorer_of(R"({
    "protocol": {"vless": [8, 8], "shadowsocks": [0, 8]},
    "security": {"tls": [3, 4], "none": [1, 1]},
    "transport": {"ws": [0, 0], "tcp": [2, 8]},
    "port": {"443": [18, 98]}
  })");
  EXPECT_DOUBLE_EQ(score(ws_tls), (0.9 + 4.0 / 6.0 + 0.5 + 0.19) / 4.0);
  EXPECT_DOUBLE_EQ(score(plain), (0.1 + 2.0 / 3.0 + 0.3 + 0.5) / 4.0);
  // Ports are matched as decimal text: "0443" is not the port 443.
  EXPECT_DOUBLE_EQ(scorer_of(R"({"port": {"0443": [0, 98], "+443": [0, 98]}})")(ws_tls), 0.5);
}

TEST(NetworkProfile, HasDataCountsTheProtocolTotals) {
  EXPECT_FALSE(has_data(from_text(R"({"protocol": {"vless": [10, 100], "trojan": [0, 20]}})")));
  EXPECT_TRUE(has_data(from_text(R"({"protocol": {"vless": [10, 100], "trojan": [0, 100]}})")));
  // Other kinds do not count.
  EXPECT_FALSE(has_data(from_text(R"({"port": {"443": [10, 500]}})")));
  EXPECT_TRUE(has_data(from_text(R"({"protocol": {"vless": [1, 5]}})"), 5));
}

TEST(NetworkProfile, SummaryByRateThenAliveThenKindOrder) {
  const NetworkProfile profile = from_text(R"({"protocol": {
    "vless": [5, 10], "shadowsocks": [10, 20], "trojan": [1, 4], "vmess": [5, 10], "hysteria2": [6, 6]},
    "port": {"443": [0, 5]}})");
  const std::vector<SummaryRow> expected = {
      {"hysteria2", 6, 6, 1.0},
      {"shadowsocks", 10, 20, 0.5},  // more alive at the same rate
      {"vless", 5, 10, 0.5},
      {"vmess", 5, 10, 0.5},  // equal to vless in both: kind order
  };
  EXPECT_EQ(summary(profile), expected);
  EXPECT_EQ(summary(profile, Kind::Port), (std::vector<SummaryRow>{{"443", 0, 5, 0.0}}));
  EXPECT_EQ(summary(profile, Kind::Protocol, 11).size(), 1u);
}

TEST(NetworkProfile, OnlyAFileThatIsNoJsonObjectReadsAsEmpty) {
  const std::vector<std::string> wrong = {
      "",
      "[]",
      "{\"protocol\": {\"vless\": [1, 2]}, \"port\": {\"\xc3\": [1, 1]}}",  // not UTF-8
      R"({"protocol": {"vless": [1, 2]})",
  };
  for (const std::string& text : wrong) {
    EXPECT_EQ(from_text(text), NetworkProfile{}) << text;
  }
  // Missing kinds, kinds that are no object and an "updated" that is no
  // number read as empty; members it does not name are ignored and not
  // written back.
  const NetworkProfile partial =
      from_text(R"({"note": [1], "protocol": [], "port": {"443": [1, 2]}, "updated": "yesterday"})");
  EXPECT_EQ(partial.of(Kind::Port), (KindTallies{{"443", {1, 2}}}));
  EXPECT_TRUE(partial.of(Kind::Protocol).empty());
  EXPECT_EQ(partial.updated, 0.0);
  EXPECT_EQ(to_text(partial).find("note"), std::string::npos);
}

// One odd pair must not cost the profile its counts: it counts for
// nothing, and the file written back holds it as it was, in its place,
// until a result counts under its key.
TEST(NetworkProfile, APairOfTheWrongShapeIsSkippedAndWrittenBackAsItWas) {
  const std::vector<std::string> odd = {"[20.0, 41.0]", "[1]", "[1, 2, 3]", "[3, 2]", "[-1, 2]", "\"x\"", "null"};
  testing::TempDir dir;
  const auto file = dir.path() / "profile.json";
  for (const std::string& pair : odd) {
    SCOPED_TRACE(pair);
    files::write_file(file, R"({"protocol": {"vless": [1, 2], "trojan": )" + pair +
                                R"(, "vmess": [0, 3]}, "port": {"443": [250, 400]}, "updated": 5.0})");
    const NetworkProfile stored = load(file);
    EXPECT_EQ(stored.of(Kind::Protocol), (KindTallies{{"vless", {1, 2}}, {"vmess", {0, 3}}}));
    EXPECT_EQ(stored.of(Kind::Port), (KindTallies{{"443", {250, 400}}}));
    EXPECT_EQ(stored.updated, 5.0);

    testing::FakeClock clock(100.0);
    update({result_of("vless", "tls", "tcp", "h:443", true)}, file, clock);
    const std::optional<Json> written = parse_json(files::read_file(file).value_or(""));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["protocol"].dump(), Json::parse(R"({"vless": [2, 3], "trojan": )" + pair +
                                                         R"(, "vmess": [0, 3]})")
                                                 .dump());
    EXPECT_EQ((*written)["port"]["443"], Json::parse("[251, 401]"));

    // A result of its key counts it afresh, in the same place.
    const NetworkProfile counted = update({result_of("trojan", "tls", "tcp", "h:443", false)}, file, clock);
    EXPECT_EQ(counted.of(Kind::Protocol), (KindTallies{{"vless", {2, 3}}, {"trojan", {0, 1}}, {"vmess", {0, 3}}}));
    EXPECT_TRUE(counted.kept[0].empty());
    EXPECT_EQ(load(file), counted);
  }
}

}  // namespace
}  // namespace brisvane::profile
