/*
 * Checks that a JSON value packed into FrozenJson reads, prints and compares like the tree it came
 * from, whether it was converted from a parsed Json or written piece by piece with
 * FrozenJsonBuilder. The tree and its dump serve as the reference for conversion, while literal
 * text is the reference for built values. A builder is filled in document order and then given up
 * to finish(), which yields the frozen value. SharedText, a text whose copies share one buffer, is
 * tested here as well.
 */
#include "core/frozen_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brisvane {
namespace {

TEST(FrozenJson, EveryKindRoundTripsThroughTheTree) {
  // Among them are the empty containers, the largest unsigned and the smallest signed 64-bit
  // integers, text beyond ASCII, an empty member name and a root that is not a container.
  const char* documents[] = {
      R"({})",
      R"([])",
      R"({"type": "vless", "server_port": 443, "tls": {"enabled": true, "alpn": ["h2", "http/1.1"], "x": null}})",
      R"([1, -2, 18446744073709551615, 2.5, "é😀", false, [], {}, [[{"a": [null]}]]])",
      R"("text")",
      R"(-9223372036854775808)",
      R"({"b": 1, "a": 2, "": "empty name"})",
  };
  // Sizes where the packed lengths and counts take more than a byte, and
  // nesting deeper than the builder keeps at hand.
  std::string many_members = "{";
  // Values run from -5000 to 194000 in steps of 1000, so both signs and several sizes occur.
  for (int i = 0; i < 200; ++i) {
    many_members += (i > 0 ? ", \"m" : "\"m") + std::to_string(i) + "\": " + std::to_string(i * 1000 - 5000);
  }
  many_members += "}";
  const std::string long_text = R"({"path": ")" + std::string(20000, 'p') + R"(", "type": "ws", "x": "vless"})";
  std::string deep;
  // Even levels open an array and odd ones an object with a single member, twenty levels in all.
  for (int i = 0; i < 20; ++i) {
    deep += i % 2 == 0 ? "[" : R"({"type": )";
  }
  deep += R"("/")";
  // Closes in reverse, from 19 down to 0, so that each bracket matches the one opened at the same
  // i.
  for (int i = 19; i >= 0; --i) {
    deep += i % 2 == 0 ? "]" : "}";
  }
  std::vector<std::string> all(std::begin(documents), std::end(documents));
  // 63 and -64 are the ends of the signed seven-bit range, and 64 and -65 lie just outside it.
  all.insert(all.end(), {many_members, long_text, deep, R"([9223372036854775807, -1, 0, 63, -64, 64, -65])"});
  for (const std::string& document : all) {
    const Json tree = Json::parse(document);
    const FrozenJson frozen(tree);
    EXPECT_EQ(frozen.to_json(), tree) << document;
    // Dumping the frozen form directly must give the same text as dumping the tree, in each of
    // these styles.
    for (const JsonStyle style : {JSON_ONE_LINE, JSON_INDENT_2, JSON_CANONICAL, JsonStyle{.escape_non_ascii = true}}) {
      EXPECT_EQ(dump_json(frozen, style), dump_json(tree, style)) << document;
    }
    // Freezing the thawed tree again must give an equal value, so nothing is lost or reordered on
    // the way.
    EXPECT_EQ(FrozenJson(frozen.to_json()), frozen) << document;
  }
  // A default FrozenJson is an empty object, not null.
  EXPECT_EQ(dump_json(FrozenJson()), "{}");
  EXPECT_TRUE(FrozenJson().empty());
  EXPECT_EQ(FrozenJson(), FrozenJson(Json::object()));  // with a buffer of its own or without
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
  // A getter of the wrong kind gives an empty optional; it neither converts the value nor throws.
  EXPECT_FALSE(frozen.find("type")->integer().has_value());
  EXPECT_FALSE(frozen.find("server_port")->string().has_value());
  EXPECT_TRUE(frozen.find("tls")->find("enabled")->is_true());
  EXPECT_FALSE(frozen.find("tls")->find("insecure")->is_true());
  EXPECT_FALSE(frozen.find("tls")->find("reality").has_value());
  EXPECT_FALSE(frozen.find("missing").has_value());
  // Names spelled out and names held as words, found past each other, by
  // literal or by a name known only when running.
  const FrozenJson mixed(Json::parse(R"({"x-custom": {"type": 1}, "type": "ws", "zz": [2], "path": "/"})"));
  // The first member holds an object with a type of its own. The search must step over that whole
  // value and find the outer "ws", not the inner 1.
  EXPECT_EQ(mixed.find("type")->string(), "ws");
  EXPECT_EQ(mixed.find("path")->string(), "/");
  EXPECT_EQ(mixed.find("zz")->size(), 1u);
  EXPECT_EQ(mixed.find(MemberName(std::string("x-custom")))->find("type")->integer(), 1);
  EXPECT_EQ(mixed.find(MemberName(std::string("path")))->string(), "/");
  // A name that is a mere prefix of a stored one must not match.
  EXPECT_FALSE(mixed.find("x-custo").has_value());
  EXPECT_FALSE(frozen.find("type")->find("x").has_value());  // not an object
}

TEST(FrozenJsonBuilder, BuildsNestedValuesInOrder) {
  FrozenJsonBuilder builder(8);  // too little room on purpose: it grows
  builder.begin_object();
  // 1 << 63 is 9223372036854775808, one more than the largest int64, so it has to be kept as
  // unsigned.
  builder.member("type", "ws").member("port", 80).member("big", std::uint64_t{1} << 63).member("flag", false);
  // name() is followed by exactly one value, and a whole array or object counts as that value.
  builder.name("host").begin_array().value("a.example").value(std::string("b.example")).end_array();
  builder.name("headers").begin_object().member("Host", std::string_view("h")).end_object();
  builder.name("empty").begin_array().end_array();
  builder.name("nothing").null();
  // The real stays a real: it prints as 120.0, not as 120.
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

TEST(FrozenJsonBuilder, BuildersMayNestOnOneThread) {
  // The thread's buffer goes to the first builder; one made meanwhile builds in a buffer of its own.
  FrozenJsonBuilder outer;
  // The object is left open on purpose, so that outer is still in the middle of its work while the
  // second builder runs.
  outer.begin_object().member("type", "vless");
  FrozenJson inner;
  {
    FrozenJsonBuilder second;
    second.begin_object().member("enabled", true).member("server_name", "sni.example").end_object();
    inner = std::move(second).finish();
  }
  // A conversion from a tree also happens while outer is unfinished, and it must not disturb what
  // outer has written so far.
  const FrozenJson converted(Json::parse(R"({"a": [1, 2]})"));
  // The text checked below shows both inner values complete and in place after the "type" written
  // before them.
  outer.member("tls", inner).member("x", converted).end_object();
  EXPECT_EQ(dump_json(std::move(outer).finish()),
            R"({"type": "vless", "tls": {"enabled": true, "server_name": "sni.example"}, "x": {"a": [1, 2]}})");
  FrozenJsonBuilder after;  // the thread's buffer is free again
  after.begin_array().value(std::int64_t{-7}).end_array();
  EXPECT_EQ(dump_json(std::move(after).finish()), "[-7]");
}

TEST(SharedText, CopiesShareOneTextAndCompareByContent) {
  const SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_TRUE(SharedText("").empty());
  SharedText a("https://lists.example/sub");
  SharedText b = a;
  const SharedText c(std::string("https://lists.example/sub"));
  EXPECT_TRUE(b.shares_with(a));
  // Equal text is not enough to share: c was made from a string of its own, yet it compares equal
  // to a below.
  EXPECT_FALSE(c.shares_with(a));
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, std::string_view("https://lists.example/sub"));
  EXPECT_NE(a, SharedText("other"));
  EXPECT_EQ("source: " + a, "source: https://lists.example/sub");
  // Assignment gives a another text and leaves the shared one alone, so the copy does not see the
  // change.
  a = SharedText("changed");  // b keeps the text it shared
  EXPECT_EQ(b, "https://lists.example/sub");
  b = std::move(a);
  EXPECT_EQ(b, "changed");
  EXPECT_EQ(b.size(), 7u);
}

TEST(FrozenJsonBuilder, EmbedsFrozenValuesAsElements) {
  const FrozenJson block(Json::parse(R"({"enabled": true})"));
  FrozenJsonBuilder builder;
  // The same block goes in three times, once as a member and twice as an element, so embedding
  // must leave it intact for further use.
  builder.begin_object().member("tls", block).name("list").begin_array().value(block).value(block).end_array();
  builder.end_object();
  const FrozenJson frozen = std::move(builder).finish();
  EXPECT_EQ(dump_json(frozen), R"({"tls": {"enabled": true}, "list": [{"enabled": true}, {"enabled": true}]})");
  EXPECT_EQ(frozen.find("list")->size(), 2u);
}

TEST(FrozenJson, EqualityIsOrderSensitive) {
  EXPECT_EQ(FrozenJson(Json::parse(R"({"a": 1, "b": 2})")), FrozenJson(Json::parse(R"({"a": 1, "b": 2})")));
  EXPECT_NE(FrozenJson(Json::parse(R"({"a": 1, "b": 2})")), FrozenJson(Json::parse(R"({"b": 2, "a": 1})")));
  // The canonical style sorts the names, so two values that compare unequal for their order can
  // still print the same text.
  EXPECT_EQ(dump_json(FrozenJson(Json::parse(R"({"b": 2, "a": 1})")), JSON_CANONICAL), R"({"a": 1, "b": 2})");
}

}  // namespace
}  // namespace brisvane
