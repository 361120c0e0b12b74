#include "core/frozen_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace brisvane {
namespace {

TEST(FrozenJson, EveryKindRoundTripsThroughTheTree) {
  const char* documents[] = {
      R"({})",
      R"([])",
      R"({"type": "vless", "server_port": 443, "tls": {"enabled": true, "alpn": ["h2", "http/1.1"], "x": null}})",
      R"([1, -2, 18446744073709551615, 2.5, "é😀", false, [], {}, [[{"a": [null]}]]])",
      R"("text")",
      R"(-9223372036854775808)",
      R"({"b": 1, "a": 2, "": "empty name"})",
  };
  for (const char* document : documents) {
    const Json tree = Json::parse(document);
    const FrozenJson frozen(tree);
    EXPECT_EQ(frozen.to_json(), tree) << document;
    for (const JsonStyle style : {JSON_ONE_LINE, JSON_INDENT_2, JSON_CANONICAL, JsonStyle{.escape_non_ascii = true}}) {
      EXPECT_EQ(dump_json(frozen, style), dump_json(tree, style)) << document;
    }
    EXPECT_EQ(FrozenJson(frozen.to_json()), frozen) << document;
  }
  EXPECT_EQ(dump_json(FrozenJson()), "{}");
  EXPECT_TRUE(FrozenJson().empty());
}

TEST(FrozenJson, ReadsMembersInPlace) {
  const FrozenJson frozen(Json::parse(
      R"({"type": "vmess", "server_port": 8443, "tls": {"enabled": true, "insecure": false}, "n": -1, "r": 0.5})"));
  ASSERT_TRUE(frozen.is_object());
  EXPECT_EQ(frozen.root().size(), 5u);
  EXPECT_EQ(frozen.find("type")->string(), "vmess");
  EXPECT_EQ(frozen.find("server_port")->integer(), 8443);
  EXPECT_EQ(frozen.find("n")->integer(), -1);
  EXPECT_EQ(frozen.find("r")->real(), 0.5);
  EXPECT_FALSE(frozen.find("type")->integer().has_value());
  EXPECT_FALSE(frozen.find("server_port")->string().has_value());
  EXPECT_TRUE(frozen.find("tls")->find("enabled")->is_true());
  EXPECT_FALSE(frozen.find("tls")->find("insecure")->is_true());
  EXPECT_FALSE(frozen.find("tls")->find("reality").has_value());
  EXPECT_FALSE(frozen.find("missing").has_value());
  EXPECT_FALSE(frozen.find("type")->find("x").has_value());  // not an object
}

TEST(FrozenJsonBuilder, BuildsNestedValuesInOrder) {
  FrozenJsonBuilder builder(8);  // too little room on purpose: it grows
  builder.begin_object();
  builder.member("type", "ws").member("port", 80).member("big", std::uint64_t{1} << 63).member("flag", false);
  builder.name("host").begin_array().value("a.example").value(std::string("b.example")).end_array();
  builder.name("headers").begin_object().member("Host", std::string_view("h")).end_object();
  builder.name("empty").begin_array().end_array();
  builder.name("nothing").null();
  builder.member("real", 120.0);
  builder.end_object();
  const FrozenJson frozen = std::move(builder).finish();
  EXPECT_EQ(dump_json(frozen), R"({"type": "ws", "port": 80, "big": 9223372036854775808, "flag": false, )"
                               R"("host": ["a.example", "b.example"], "headers": {"Host": "h"}, "empty": [], )"
                               R"("nothing": null, "real": 120.0})");
  EXPECT_EQ(frozen.find("host")->size(), 2u);
  EXPECT_EQ(frozen.find("big")->integer(), std::nullopt);  // beyond int64
  EXPECT_EQ(frozen.find("big")->unsigned_integer(), std::uint64_t{1} << 63);
}

TEST(FrozenJsonBuilder, EmbedsFrozenValuesAsElements) {
  const FrozenJson block(Json::parse(R"({"enabled": true})"));
  FrozenJsonBuilder builder;
  builder.begin_object().member("tls", block).name("list").begin_array().value(block).value(block).end_array();
  builder.end_object();
  const FrozenJson frozen = std::move(builder).finish();
  EXPECT_EQ(dump_json(frozen), R"({"tls": {"enabled": true}, "list": [{"enabled": true}, {"enabled": true}]})");
  EXPECT_EQ(frozen.find("list")->size(), 2u);
}

TEST(FrozenJson, EqualityIsOrderSensitive) {
  EXPECT_EQ(FrozenJson(Json::parse(R"({"a": 1, "b": 2})")), FrozenJson(Json::parse(R"({"a": 1, "b": 2})")));
  EXPECT_NE(FrozenJson(Json::parse(R"({"a": 1, "b": 2})")), FrozenJson(Json::parse(R"({"b": 2, "a": 1})")));
  EXPECT_EQ(dump_json(FrozenJson(Json::parse(R"({"b": 2, "a": 1})")), JSON_CANONICAL), R"({"a": 1, "b": 2})");
}

}  // namespace
}  // namespace brisvane
