/*
 * Holds the JSON writer and reader to exact text and exact limits. The writer tests compare
 * dump_json with literal output, then require the piece-by-piece JsonWriter to produce the same
 * bytes as the tree writer. The reader tests feed parse_json valid, malformed, too deep and too
 * wide documents, where a refusal is an empty optional and not an exception. Small generators
 * build the documents from MAX_JSON_DEPTH and MAX_JSON_MEMBERS, so the cases follow the limits
 * when these change.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {
namespace {

// `levels` containers around `inner`: arrays, objects (one member "k" each),
// or the two in turn.
enum class Nesting { Arrays, Objects, Mixed };
// With Mixed the even levels are arrays and the odd ones objects: nested(2, Nesting::Mixed, "1")
// gives [{"k": 1}].
std::string nested(std::size_t levels, Nesting nesting, std::string_view inner) {
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < levels; ++i) {
    const bool object = nesting == Nesting::Objects || (nesting == Nesting::Mixed && i % 2 == 1);
    open += object ? "{\"k\": " : "[";
    close += object ? '}' : ']';
  }
  // The closing characters were collected from the outermost level inwards, so they are appended
  // in reverse: "]}" becomes "}]".
  return open + std::string(inner) + std::string(close.rbegin(), close.rend());
}

// An object of `members` members named m0, m1, ... (or all `name`).
std::string object_of(std::size_t members, std::string_view name = "") {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    // Each member's value is its index: object_of(2) gives {"m0": 0, "m1": 1}, and object_of(2,
    // "same") gives {"same": 0, "same": 1}. With a repeated name the values still differ, which
    // shows which occurrence was kept.
    text += i > 0 ? ", \"" : "\"";
    text += name.empty() ? "m" + std::to_string(i) : std::string(name);
    text += "\": " + std::to_string(i);
  }
  return text + "}";
}

// The kind of every value in document order: integer, unsigned and real
// print alike in some cases but are told apart by the readers of the stores.
std::string kinds(const Json& value) {
  // One letter per value, taken from the numeric value of its type, with a container's letter
  // before those of its elements. Names and closing brackets leave no mark, so this adds to a
  // comparison of the dumped text and does not replace it.
  std::string out(1, static_cast<char>('a' + static_cast<int>(value.type())));
  if (value.is_structured()) {
    for (const Json& element : value) {
      out += kinds(element);
    }
  }
  return out;
}

TEST(JsonWriter, CanonicalFormSortsEveryLevelAndUsesSpacedSeparators) {
  Json tls = Json::object();
  tls["enabled"] = true;
  Json outbound = Json::object();
  outbound["type"] = "vless";
  outbound["tls"] = tls;
  outbound["server_port"] = 443;
  EXPECT_EQ(dump_json(outbound, JSON_CANONICAL), R"({"server_port": 443, "tls": {"enabled": true}, "type": "vless"})");

  // The sorting reaches objects inside arrays, while the order of array elements is data and
  // stays. The é must come out as itself, since the canonical form does not escape non-ASCII text.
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
  // Empty containers stay closed up as {} and [] even when indenting, and no line feed follows the
  // last brace.
  EXPECT_EQ(dump_json(value, JSON_INDENT_2),
            "{\n  \"mode\": \"tun\",\n  \"last_scan\": {},\n  \"list\": [\n    1,\n    \"два\"\n  ],\n"
            "  \"empty\": []\n}");
  EXPECT_EQ(dump_json(Json::parse(R"({"found_at": 1.5, "urls": ["a"]})"), JSON_INDENT_1),
            "{\n \"found_at\": 1.5,\n \"urls\": [\n  \"a\"\n ]\n}");
}

TEST(JsonWriter, EscapesOnlyWhatTheFormsEscape) {
  const std::string raw = std::string("q\"b\\n\n r\r t\t b\b f\f x\x01 del\x7f я 😀");
  EXPECT_EQ(dump_json(Json(raw)), "\"q\\\"b\\\\n\\n r\\r t\\t b\\b f\\f x\\u0001 del\x7f я 😀\"");
  // The ASCII form also escapes DEL, which the default form leaves alone. A character past U+FFFF
  // becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give d83d and lower
  // ten give de00.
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
  // Lengths 1 to 20 cover texts shorter than a word, exactly one or two words, and words with a
  // remainder. The two-byte é makes its text one byte longer than length, so it also straddles a
  // word boundary at some positions.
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
    // '~' is 0x7e, the last character before DEL, so a check that is off by one would escape it
    // here.
    EXPECT_EQ(dump_json(Json(std::string(length, '~'))), "\"" + std::string(length, '~') + "\"");
  }
}

TEST(JsonWriter, RepairsInvalidUtf8InsteadOfFailing) {
  // The bad byte becomes U+FFFD and its neighbours stay. The literal is split because \xff
  // followed directly by b would be read as one longer hex escape.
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
  // A real always shows that it is one: 120.0 keeps its ".0" where the integer prints 120. Plain
  // notation holds down to 0.0001 and for the 16 digits of 1234567890123456.0; 0.00001 and 1e16
  // switch to an exponent of at least two digits. JSON has no NaN or infinity, so both become
  // null.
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
    // Members go out in the order the tree holds them, each name directly before its value,
    // because the text is compared byte for byte with dump_json.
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
    // The unsigned test must come before the integer one, because is_number_integer is true for
    // unsigned values as well. In the other order 18446744073709551615 would be read as a signed
    // number and written as -1.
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
    // The prefix shows that the writer appends to the string it is given and does not clear it.
    std::string out = "prefix ";
    {
      // The inner scope ends the writer's life before the text is compared, here and in the tests
      // below.
      JsonWriter writer(out, style);
      write_pieces(writer, tree);
    }
    EXPECT_EQ(out, "prefix " + dump_json(tree, style)) << style.indent;
  }
  std::string invalid;
  {
    JsonWriter writer(invalid);
    // The calls chain, and string pieces get the same UTF-8 repair as a whole tree does.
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
      // The same subtree is embedded one level deep as a member and two levels deep in the list.
      // In the indented style its inner lines must start from the writer's current depth, not from
      // zero.
      writer.begin_object().member("first", "x").member("inner", inner);
      writer.name("list").begin_array().value(inner).value(3).end_array();
      writer.end_object();
    }
    EXPECT_EQ(out, dump_json(tree, style)) << style.indent;
  }
}

TEST(JsonReader, RefusesWhatIsNotJsonWithoutThrowing) {
  EXPECT_TRUE(parse_json(R"({"a": [1, 2.5, "x"]})").has_value());
  // Properly closed, so depth is the only reason to refuse it.
  const std::string too_deep = std::string(MAX_JSON_DEPTH + 5, '[') + std::string(MAX_JSON_DEPTH + 5, ']');
  // The last entry is given a length of 8 to keep its final NUL: the seven characters of {"a":1}
  // are a valid document, and the zero byte after them must still be refused.
  const std::string bad[] = {"", "{", "{\"a\": }", "nul", "[1,]", "\"\xff\"", too_deep, std::string("{\"a\":1}\0", 8)};
  for (const std::string& text : bad) {
    EXPECT_FALSE(parse_json(text).has_value()) << text.substr(0, 40);
  }
  const std::string deep_enough = std::string(MAX_JSON_DEPTH - 1, '[') + std::string(MAX_JSON_DEPTH - 1, ']');
  EXPECT_TRUE(parse_json(deep_enough).has_value());

  // Hides the file's object_of inside this test and wraps the wide object in {"outer": [...]}, so
  // the member limit is tried on an object that is not the root.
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

TEST(JsonReader, ReadsValidDocumentsAsTheLibraryDoes) {
  // The number list includes 18446744073709551616, one past the largest unsigned 64-bit value,
  // which has to become a real. The object_of(100) entry loses its closing brace so that repeated
  // and new names can follow its hundred members.
  const std::string documents[] = {
      R"({"type": "gh", "name": "a/b", "default": null, "files": [{"name": "/a/b.txt", "hash": "x", "size": 123}]})",
      R"([0, -0, 1.0, 1e2, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1.5e300, 0.1])",
      R"(["\u00e9\ud83d\ude00\n\/\"", "é", "", {"": ""}, {}, [], [[]], true, false, null])",
      " \t\r\n {\"a\" : [ 1 , 2 ] } \n",
      "\xEF\xBB\xBF{\"bom\": 1}",
      "5",
      "\"x\"",
      "null",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": {"x": 1}, "b": [2], "a": [5], "b": {"y": 2}, "c": {"c": 1, "c": 2}})",
      object_of(100).substr(0, object_of(100).size() - 1) +
          R"(, "m0": "a", "m50": "b", "m99": [1], "new": 1, "m50": "c"})",
      "[" + object_of(MAX_JSON_MEMBERS) + ", " + object_of(40) + "]",
  };
  for (const std::string& text : documents) {
    const std::optional<Json> ours = parse_json(text);
    // The library's parser throws on bad input, so a document that is not valid JSON fails the
    // test here.
    const Json theirs = Json::parse(text);
    ASSERT_TRUE(ours.has_value()) << text.substr(0, 80);
    EXPECT_EQ(dump_json(*ours), dump_json(theirs)) << text.substr(0, 80);
    // Equal text is not enough: an integer 5 and an unsigned 5 both dump as 5, and only their
    // kinds tell them apart.
    EXPECT_EQ(kinds(*ours), kinds(theirs)) << text.substr(0, 80);
  }
}

TEST(JsonReader, RepeatedNameKeepsItsFirstPlaceAndTakesTheLastValue) {
  EXPECT_EQ(dump_json(*parse_json(R"({"a": 1, "b": 2, "a": {"x": [3]}})")), R"({"a": {"x": [3]}, "b": 2})");
  // Past a few dozen members names are found through an index; the rule holds there too.
  std::string wide = object_of(200);
  // Inserted just before the closing brace. Three of the four names exist already and only "extra"
  // is new, hence 201 members and not 204.
  wide.insert(wide.size() - 1, R"(, "m3": "early", "m150": "late", "extra": true, "m199": null)");
  const std::optional<Json> value = parse_json(wide);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 201u);
  std::size_t position = 0;
  for (const auto& [name, member] : value->items()) {
    // Positions 0 to 199 must still read m0 to m199: had a repeat moved its member to the end,
    // every later name would be off by one.
    EXPECT_EQ(name, position < 200 ? "m" + std::to_string(position) : "extra");
    ++position;
  }
  EXPECT_EQ((*value)["m3"], "early");
  EXPECT_EQ((*value)["m150"], "late");
  EXPECT_TRUE((*value)["m199"].is_null());
  // A neighbour of a replaced member keeps its own value, so the index did not point at the wrong
  // place.
  EXPECT_EQ((*value)["m198"], 198);
}

TEST(JsonReader, DepthCountsTheContainersAroundEachValue) {
  struct Case {
    std::string text;
    bool accepted;
    const char* what;
  };
  std::vector<Case> cases;
  for (const Nesting nesting : {Nesting::Arrays, Nesting::Objects, Nesting::Mixed}) {
    // The limit applies to the number of containers around a value, and a container is itself a
    // value. Were the limit 3, [[[1]]] would pass and [[[[1]]]] fail, yet [[[[]]]] would pass,
    // because the innermost array has just three around it and holds nothing.
    cases.push_back({nested(MAX_JSON_DEPTH, nesting, "1"), true, "a value inside the limit"});
    cases.push_back({nested(MAX_JSON_DEPTH + 1, nesting, "1"), false, "a value one past the limit"});
    cases.push_back({nested(MAX_JSON_DEPTH, nesting, "[]"), true, "an empty container at the limit"});
    cases.push_back({nested(MAX_JSON_DEPTH, nesting, "[[]]"), false, "an empty container one past"});
    cases.push_back({nested(MAX_JSON_DEPTH, nesting, "{\"k\": {}}"), false, "an empty object one past"});
    cases.push_back({nested(MAX_JSON_DEPTH - 1, nesting, "[1, [], 3, {}, [], 6]"), true, "siblings at the limit"});
    cases.push_back(
        {nested(MAX_JSON_DEPTH - 1, nesting, "[1, [], 3, {}, {\"k\": 5}]"), false, "the last sibling past"});
  }
  // Closing a container gives its depth back: many deep branches side by side.
  cases.push_back({"[" + nested(MAX_JSON_DEPTH - 1, Nesting::Mixed, "1") + ", " +
                       nested(MAX_JSON_DEPTH - 1, Nesting::Objects, "2") + "]",
                   true, "deep branches side by side"});
  // The outer array adds one level, so the second branch puts its value inside MAX_JSON_DEPTH + 1
  // containers. The first branch is within the limit, and the document is refused all the same.
  cases.push_back({"[" + nested(MAX_JSON_DEPTH - 1, Nesting::Mixed, "1") + ", " +
                       nested(MAX_JSON_DEPTH, Nesting::Objects, "2") + "]",
                   false, "a second branch one past"});
  // The reader has to come back with a refusal here and not run out of stack.
  cases.push_back({std::string(100000, '['), false, "far too deep and unclosed"});
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.what << ": " << c.text.substr(0, 60);
  }
}

TEST(JsonReader, MemberLimitCountsEachObjectOnItsOwn) {
  const std::string full = object_of(MAX_JSON_MEMBERS);
  const std::string over = object_of(MAX_JSON_MEMBERS + 1);
  struct Case {
    std::string text;
    bool accepted;
    const char* what;
  };
  // What counts is members read, not members kept. MAX_JSON_MEMBERS times the name "same" is
  // accepted and leaves an object of one member, while one more occurrence is refused although the
  // result would be just as small.
  const Case cases[] = {
      {full, true, "at the limit"},
      {over, false, "one past, the last member ending the document"},
      {"[" + over + "]", false, "one past, inside an array"},
      {R"({"a": )" + over + R"(, "b": 1})", false, "one past, as a member"},
      {"[" + full + ", " + full + ", " + full + "]", true, "several objects at the limit"},
      {R"({"inner": )" + full + R"(, "after": 1})", true, "an inner object's members are its own"},
      {full.substr(0, full.size() - 1) + R"(, "m4096": {"x": 1}})", false, "one past after an inner object"},
      {object_of(MAX_JSON_MEMBERS, "same"), true, "a repeated name at the limit"},
      {object_of(MAX_JSON_MEMBERS + 1, "same"), false, "a repeated name one past: every occurrence counts"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.what;
  }
  std::string long_array = "[0";
  // The text already holds the 0, so the loop from 1 to twice the limit makes 2 * MAX_JSON_MEMBERS
  // + 1 elements.
  for (std::size_t i = 1; i <= MAX_JSON_MEMBERS * 2; ++i) {
    long_array += ", " + std::to_string(i);
  }
  long_array += "]";
  const std::optional<Json> array = parse_json(long_array);
  ASSERT_TRUE(array.has_value()) << "arrays have no member limit";
  EXPECT_EQ(array->size(), MAX_JSON_MEMBERS * 2 + 1);
  EXPECT_EQ(parse_json(object_of(MAX_JSON_MEMBERS, "same"))->size(), 1u);
}

TEST(JsonReader, RefusesInvalidUtf8Anywhere) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"[\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]", true},  // é € 😀
      {R"(["\ud83d\ude00"])", true},
      {"[\"\x80\"]", false},              // a lone continuation byte
      {"[\"\xC0\xAF\"]", false},          // overlong '/'
      {"[\"\xE0\x80\xAF\"]", false},      // overlong in three bytes
      {"[\"\xED\xA0\x80\"]", false},      // a surrogate written as UTF-8
      {"[\"\xF4\x90\x80\x80\"]", false},  // past U+10FFFF
      {"[\"\xF5\x80\x80\x80\"]", false},  // a byte that never starts a sequence
      {"[\"\xE2\x82\"]", false},          // cut short by the closing quote
      {"{\"\xFF\": 1}", false},           // in a member name
      {"[1, \xC3\xA9]", false},           // outside a string
      {R"(["\ud800"])", false},           // an escaped lone surrogate
      {R"(["\udc00\ud800"])", false},     // escaped surrogates in the wrong order
      {"[\"a\"]\xC3", false},             // after the document
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(JsonReader, FailureAtTheVeryEndRefusesTheWholeDocument) {
  // Left open after the last file entry, so each ending below has to close the array and the
  // object itself.
  std::string listing = R"({"files": [)";
  for (int i = 0; i < 300; ++i) {
    listing += (i > 0 ? ", " : "") + std::string(R"({"name": "/a/b)") + std::to_string(i) + R"(.txt", "size": 123})";
  }
  // The proper ending passes first, with and without white space after it, so the refusals below
  // come from the endings and not from the listing.
  ASSERT_TRUE(parse_json(listing + "]}").has_value());
  ASSERT_TRUE(parse_json(listing + "]}\n\t ").has_value());
  // These break off inside a token, close too little, too much or in the wrong order, or add
  // something after a finished document. By then 300 entries have been read, and none of them may
  // be returned.
  const std::string endings[] = {
      "]",      "]}}",    "]},",       "]} x",  "]} {}", std::string("]}\0", 3),
      "]}\xFF", "}}",     "]]",        ", ]}",  ", 1e",  ", -",
      ", \"",   ", \"\\", ", \"\\u12", ", tru", ", nul", ", 1.]}",
  };
  for (const std::string& ending : endings) {
    EXPECT_FALSE(parse_json(listing + ending).has_value()) << "ending: " << ending;
  }
}

}  // namespace
}  // namespace brisvane
