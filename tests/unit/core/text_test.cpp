/*
 * Checks the text helpers: repairing UTF-8, trimming, splitting, reading integers, making outside
 * text fit to show, and lowering case. Most tests run a table of inputs through one function.
 * Several rows hold invalid bytes or a NUL, since these functions take text from outside and must
 * neither stop at such bytes nor lose what follows.
 */
#include "core/text.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::text {
namespace {

// The UTF-8 form of U+FFFD, the replacement character.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

TEST(Utf8, RepairReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A cut-off sequence that began well is one part, so it gives one mark; bytes that cannot begin
  // or continue a sequence give one each. Some literals are split after a "\x" escape, because the
  // escape would take a following hex digit such as "b" as its own.
  const Case cases[] = {
      {"plain", "plain"},
      {"я😀", "я😀"},
      {"a\xff"
       "b",
       "a" + REPLACEMENT + "b"},
      {"\xF0\x9F\x98", REPLACEMENT},            // truncated 4-byte sequence: one part
      {"\xC0\xAF", REPLACEMENT + REPLACEMENT},  // overlong form
      {"\xF0\x8F\xBF\xBF", REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT},       // overlong four bytes
      {"\xF0\x9F\x87\xA9\xE2\x9C\x85\xD0\xAF", "\xF0\x9F\x87\xA9\xE2\x9C\x85\xD0\xAF"},  // four, three, two
      {"\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT},                         // encoded surrogate
      {"\xE2\x82"
       "x",
       REPLACEMENT + "x"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Runs longer than the eight bytes checked at once, between several bad parts.
      {"0123456789abcdef\xff\xfe\xd1\x8f"
       "0123456789\xF0\x9F\x98 tail of the text",
       "0123456789abcdef" + REPLACEMENT + REPLACEMENT + "\xd1\x8f" + "0123456789" + REPLACEMENT + " tail of the text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
    // Whatever came in, the repaired text must itself pass the validity check.
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input)));
  }
}

TEST(Strip, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(strip(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(strip("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, U+2028
  // The control characters 0x1C to 0x1F count as white space here, as they do for some line breaks
  // below.
  EXPECT_EQ(strip("\x1cx\x1f"), "x");
  EXPECT_EQ(strip("  "), "");
  EXPECT_EQ(strip("\xff x \xff"), "\xff x \xff");      // invalid bytes are not space
  EXPECT_EQ(strip("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
}

TEST(SplitLines, BreaksAtEveryKindOfLineBreak) {
  // "\r\n" is one break, not two, and the final "\n" ends the last line without opening an empty
  // one: twelve breaks, twelve lines.
  const std::string text = "a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l\n";
  const std::vector<std::string_view> expected = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  EXPECT_EQ(split_lines(text), expected);
  EXPECT_EQ(split_lines("x\n\ny"), (std::vector<std::string_view>{"x", "", "y"}));
  EXPECT_EQ(split_lines("\r\n"), (std::vector<std::string_view>{""}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Split, KeepsEveryPieceEmptyOnesToo) {
  struct Case {
    std::string text;
    std::vector<std::string_view> pieces;
  };
  // Unlike lines, pieces are one more than the separators: ",a,,b," has four commas and gives
  // five, and an empty text gives one empty piece. The NUL row needs an explicit length, or the
  // string would end at the NUL.
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"abc", {"abc"}},
      {"", {""}},
      {",", {"", ""}},
      {",a,,b,", {"", "a", "", "b", ""}},
      {std::string("a\0,b", 4), {std::string_view("a\0", 2), "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.text, ','), c.pieces) << c.text;
  }
}

TEST(Utf8Prefix, CountsCodePoints) {
  // The limit is in code points, the answer in bytes: two Cyrillic letters of two bytes each give
  // 4. A limit past the end gives the whole length.
  EXPECT_EQ(utf8_prefix_bytes("яяя", 2), 4u);
  EXPECT_EQ(utf8_prefix_bytes("ab", 10), 2u);
}

TEST(ParseInt, ReadsIntegersAsAScriptWould) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Underscores may stand only singly between digits. A value outside 64 bits is refused, neither
  // wrapped nor clamped: the largest passes, and one more does not.
  const Case cases[] = {
      {"443", 443},
      {" 443 ", 443},
      {"+8", 8},
      {"-1", -1},
      {"1_000", 1000},
      {"0", 0},
      {"", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"4.0", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_int(c.text), c.expected) << "'" << c.text << "'";
  }
}

// What reaches a log or a terminal from outside: nothing that can forge a
// line, drive the terminal or reorder what it shows.
TEST(Printable, EscapesControlsAndBidirectionalFormattingOnly) {
  // Line breaks and tabs get their short names, other ASCII controls two hex digits, and wider
  // characters four. An invalid byte is replaced, not escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain Узел 🇩🇪", "plain Узел 🇩🇪"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "\\u0080 \\u0085 \\u009b \\u009f"},
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is a letter's neighbour, no control
      {"ab\u202ecd", "ab\\u202ecd"},
      {"\u200e\u200f", "\\u200e\\u200f"},
      {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours are ordinary text.
      {"\u2010\u2029\u202f\u2065\u206a", "\u2010\u2029\u202f\u2065\u206a"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(printable(raw), shown) << shown;
  }
}

TEST(PrintableJson, EscapesC1AndBidirectionalFormattingAsTheSameValue) {
  // The literal is split because "\x9b" would otherwise take the "b" after it as a hex digit.
  const std::string json = "{\"name\": \"a\xc2\x9b" "b\u202e" "c\u2066Узел\", \"n\": 1}";
  const std::string shown = printable_json(json);
  EXPECT_EQ(shown, "{\"name\": \"a\\u009bb\\u202ec\\u2066Узел\", \"n\": 1}");
  const std::optional<Json> read = parse_json(shown);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, parse_json(json).value());
}

TEST(Case, AsciiHelpers) {
  EXPECT_EQ(ascii_lower("VLESS://Host"), "vless://host");
  EXPECT_EQ(lower("ПРИМЕР.РФ Ёж ÀÉ ŸŁ ΑΣΑ Ω x\xffY"), "пример.рф ёж àé ÿł ασα ω x\xffy");
  // The multiplication sign sits among the accented capitals in Unicode, 32 below the division
  // sign, so lowering by a fixed offset would change it.
  EXPECT_EQ(lower("中文 😀 ×"), "中文 😀 ×");
  EXPECT_TRUE(is_ascii_digits("0123"));
  // An empty text holds no digits, so it is no number.
  EXPECT_FALSE(is_ascii_digits(""));
  EXPECT_FALSE(is_ascii_digits("12 "));
}

}  // namespace
}  // namespace brisvane::text
