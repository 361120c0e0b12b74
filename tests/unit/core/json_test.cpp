#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace brisvane {
namespace {

TEST(JsonWriter, CanonicalFormSortsEveryLevelAndUsesSpacedSeparators) {
  Json tls = Json::object();
  tls["enabled"] = true;
  Json outbound = Json::object();
  outbound["type"] = "vless";
  outbound["tls"] = tls;
  outbound["server_port"] = 443;
  EXPECT_EQ(dump_json(outbound, JSON_CANONICAL), R"({"server_port": 443, "tls": {"enabled": true}, "type": "vless"})");

  Json nested = Json::parse(R"({"b": [{"z": 1, "a": null}], "a": {"y": false, "x": "é"}})");
  EXPECT_EQ(dump_json(nested, JSON_CANONICAL), R"({"a": {"x": "é", "y": false}, "b": [{"a": null, "z": 1}]})");
}

TEST(JsonWriter, KeepsInsertionOrderUnlessSorting) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["alpha"] = 2;
  EXPECT_EQ(dump_json(value), R"({"zeta": 1, "alpha": 2})");
}

TEST(JsonWriter, IndentedFormsMatchTheFileFormats) {
  Json value = Json::object();
  value["mode"] = "tun";
  value["last_scan"] = Json::object();
  value["list"] = Json::array({1, "два"});
  value["empty"] = Json::array();
  EXPECT_EQ(dump_json(value, JSON_INDENT_2),
            "{\n  \"mode\": \"tun\",\n  \"last_scan\": {},\n  \"list\": [\n    1,\n    \"два\"\n  ],\n"
            "  \"empty\": []\n}");
  EXPECT_EQ(dump_json(Json::parse(R"({"found_at": 1.5, "urls": ["a"]})"), JSON_INDENT_1),
            "{\n \"found_at\": 1.5,\n \"urls\": [\n  \"a\"\n ]\n}");
}

TEST(JsonWriter, EscapesOnlyWhatTheFormsEscape) {
  const std::string raw = std::string("q\"b\\n\n r\r t\t b\b f\f x\x01 del\x7f я 😀");
  EXPECT_EQ(dump_json(Json(raw)), "\"q\\\"b\\\\n\\n r\\r t\\t b\\b f\\f x\\u0001 del\x7f я 😀\"");
  EXPECT_EQ(dump_json(Json(raw), JsonStyle{.escape_non_ascii = true}),
            "\"q\\\"b\\\\n\\n r\\r t\\t b\\b f\\f x\\u0001 del\\u007f \\u044f \\ud83d\\ude00\"");
}

TEST(JsonWriter, FindsWhatNeedsEscapingAtAnyPlaceInTextsOfAnyLength) {
  // The writer checks eight bytes at a time, short texts as one word of
  // their bytes: a character to escape must be seen wherever it stands.
  struct Special {
    std::string raw;
    std::string one_line;
    std::string ascii_only;
  };
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},         {"\\", "\\\\", "\\\\"},      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"}, {"\x7f", "\x7f", "\\u007f"}, {"\xc3\xa9", "\xc3\xa9", "\\u00e9"},
  };
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const Special& special : specials) {
        const std::string before(at, 'a');
        const std::string after(length - at - 1, 'z');
        const Json text(before + special.raw + after);
        EXPECT_EQ(dump_json(text), "\"" + before + special.one_line + after + "\"") << length << " " << at;
        EXPECT_EQ(dump_json(text, JsonStyle{.escape_non_ascii = true}),
                  "\"" + before + special.ascii_only + after + "\"")
            << length << " " << at;
      }
    }
    EXPECT_EQ(dump_json(Json(std::string(length, '~'))), "\"" + std::string(length, '~') + "\"");
  }
}

TEST(JsonWriter, RepairsInvalidUtf8InsteadOfFailing) {
  EXPECT_EQ(dump_json(Json(std::string("a\xff"
                                       "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  struct Case {
    Json value;
    const char* expected;
  };
  const Case cases[] = {
      {Json(120.0), "120.0"},
      {Json(120), "120"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(0.5), "0.5"},
      {Json(123.4), "123.4"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(1e16), "1e+16"},
      {Json(1234567890123456.0), "1234567890123456.0"},
      {Json(1.5e300), "1.5e+300"},
      {Json(1734567890.123456), "1734567890.123456"},
      {Json(-0.0), "-0.0"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump_json(c.value), c.expected) << c.expected;
  }
}

// Writes `tree` through the piece-by-piece writer, member by member.
void write_pieces(JsonWriter& out, const Json& tree) {
  if (tree.is_object()) {
    out.begin_object();
    for (const auto& [name, member] : tree.items()) {
      out.name(name);
      write_pieces(out, member);
    }
    out.end_object();
  } else if (tree.is_array()) {
    out.begin_array();
    for (const Json& element : tree) {
      write_pieces(out, element);
    }
    out.end_array();
  } else if (tree.is_string()) {
    out.value(tree.get_ref<const std::string&>());
  } else if (tree.is_boolean()) {
    out.value(tree.get<bool>());
  } else if (tree.is_number_unsigned()) {
    out.value(tree.get<std::uint64_t>());
  } else if (tree.is_number_integer()) {
    out.value(tree.get<std::int64_t>());
  } else if (tree.is_number_float()) {
    out.value(tree.get<double>());
  } else {
    out.null();
  }
}

TEST(JsonWriterPieces, WritePieceByPieceWhatTheTreeWriterWrites) {
  const Json tree = Json::parse(R"({"a": 1, "b": [true, null, -2, 18446744073709551615, 2.5, [], {}, [[1], {"x": "y"}]],
      "c": {"d": "two\nlines \"quoted\" \u0001 é😀", "e": {}}, "f": [], "": 120.0})");
  for (const JsonStyle style : {JSON_ONE_LINE, JSON_INDENT_2, JSON_INDENT_1, JsonStyle{.escape_non_ascii = true}}) {
    std::string out = "prefix ";
    {
      JsonWriter writer(out, style);
      write_pieces(writer, tree);
    }
    EXPECT_EQ(out, "prefix " + dump_json(tree, style)) << style.indent;
  }
  std::string invalid;
  {
    JsonWriter writer(invalid);
    writer.begin_array().value(std::string_view("a\xff")).value("b").end_array();
  }
  EXPECT_EQ(invalid, "[\"a\xEF\xBF\xBD\", \"b\"]");
}

TEST(JsonWriterPieces, EmbedsWholeValuesAtTheirDepth) {
  const Json inner = Json::parse(R"({"k": [1, {"m": "n"}], "e": []})");
  Json tree = Json::object();
  tree["first"] = "x";
  tree["inner"] = inner;
  tree["list"] = Json::array({inner, 3});
  for (const JsonStyle style : {JSON_ONE_LINE, JSON_INDENT_2}) {
    std::string out;
    {
      JsonWriter writer(out, style);
      writer.begin_object().member("first", "x").member("inner", inner);
      writer.name("list").begin_array().value(inner).value(3).end_array();
      writer.end_object();
    }
    EXPECT_EQ(out, dump_json(tree, style)) << style.indent;
  }
}

TEST(JsonReader, RefusesWhatIsNotJsonWithoutThrowing) {
  EXPECT_TRUE(parse_json(R"({"a": [1, 2.5, "x"]})").has_value());
  const std::string too_deep = std::string(MAX_JSON_DEPTH + 5, '[') + std::string(MAX_JSON_DEPTH + 5, ']');
  const std::string bad[] = {"", "{", "{\"a\": }", "nul", "[1,]", "\"\xff\"", too_deep, std::string("{\"a\":1}\0", 8)};
  for (const std::string& text : bad) {
    EXPECT_FALSE(parse_json(text).has_value()) << text.substr(0, 40);
  }
  const std::string deep_enough = std::string(MAX_JSON_DEPTH - 1, '[') + std::string(MAX_JSON_DEPTH - 1, ']');
  EXPECT_TRUE(parse_json(deep_enough).has_value());

  const auto object_of = [](std::size_t members) {
    std::string text = "{\"outer\": [{";
    for (std::size_t i = 0; i < members; ++i) {
      text += (i > 0 ? ", \"m" : "\"m") + std::to_string(i) + "\": 1";
    }
    return text + "}]}";
  };
  EXPECT_TRUE(parse_json(object_of(MAX_JSON_MEMBERS)).has_value());
  EXPECT_FALSE(parse_json(object_of(MAX_JSON_MEMBERS + 1)).has_value());
}

}  // namespace
}  // namespace brisvane
