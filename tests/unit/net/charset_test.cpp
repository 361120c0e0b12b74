/*
 * Checks how charset labels are recognised and how bytes in those charsets become UTF-8. The
 * decoding test runs through both steps: it looks the label up with find_charset and passes the
 * result to decode_to_utf8. Input and expected text are written as hex bytes, so the encoding of
 * the source code has no influence. Bytes that cannot be decoded are expected as the replacement
 * character, EF BF BD, and never as an error.
 */
#include "net/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane::net {
namespace {

template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N includes the terminating zero, so N - 1 is the true length. Zero bytes inside the literal
  // survive this way: "\x41\x00\x1f\x04" gives 4 bytes, while a string built from the bare pointer
  // would stop after the first.
  return std::string(literal, N - 1);
}

TEST(Charset, FindsLabelsAsContentTypesWriteThem) {
  // Upper and lower case, hyphen or underscore, a left-out hyphen and surrounding quotes must not
  // matter: "KOI8_U" and "\"koi8-r\"" are both found.
  const std::vector<std::pair<std::string, Charset>> known{
      {"utf-8", Charset::Utf8},
      {"UTF8", Charset::Utf8},
      {"us-ascii", Charset::Ascii},
      {"ISO-8859-1", Charset::Latin1},
      {"latin-1", Charset::Latin1},
      {"latin1", Charset::Latin1},
      {"windows-1252", Charset::Windows1252},
      {"cp1252", Charset::Windows1252},
      {"Windows-1251", Charset::Windows1251},
      {"cp1251", Charset::Windows1251},
      {"\"koi8-r\"", Charset::Koi8R},
      {"KOI8_U", Charset::Koi8U},
      {"cp866", Charset::Cp866},
      {"IBM866", Charset::Cp866},
      {"iso-8859-5", Charset::Iso8859_5},
      {"utf-16", Charset::Utf16},
      {"UTF-16LE", Charset::Utf16Le},
      {"utf-16be", Charset::Utf16Be},
  };
  for (const auto& [label, charset] : known) {
    SCOPED_TRACE(label);
    EXPECT_EQ(find_charset(label), charset);
  }
  // An unknown or empty label gives no value. Nothing is guessed from a similar name, so "utf-32"
  // is not taken for UTF-16, nor "windows-1250" for its neighbours.
  for (const char* label : {"", "x-martian", "utf-32", "windows-1250", "gb2312"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(find_charset(label), std::nullopt);
  }
}

TEST(Charset, DecodesAsPythonDoesWithReplacement) {
  // Expected texts computed with Python: bytes.decode(label, "replace").
  struct Case {
    const char* label;
    std::string input;
    std::string expected;
  };
  // The units D83D and DE00 combine to U+1F600, which is F0 9F 98 80 in UTF-8. Half a pair costs
  // one replacement and the unit after it is kept, so 0x42 survives behind a lone D800. Input that
  // breaks off gives a single replacement for all that is left, be it one odd byte, a high
  // surrogate with one byte after it, or the two bytes E2 82. Byte 81 has no meaning in cp1252 and
  // is replaced, whereas latin-1 maps each byte, so 80 becomes U+0080.
  const std::vector<Case> cases{
      {"windows-1251", bytes("\xcf\xf0\xe8\xe2\xe5\xf2\x2c\x20\xb8\x98"),
       bytes("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\x2c\x20\xd1\x91\xef\xbf\xbd")},
      {"koi8-r", bytes("\xf0\xd2\xc9\xd7\xc5\xd4\x20\xa3\xb3"),
       bytes("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\x20\xd1\x91\xd0\x81")},
      {"koi8-u", bytes("\xa4\xa6\xa7\xad\xb4\xb6\xb7\xbd"),
       bytes("\xd1\x94\xd1\x96\xd1\x97\xd2\x91\xd0\x84\xd0\x86\xd0\x87\xd2\x90")},
      {"cp866", bytes("\x8f\xe0\xa8\xa2\xa5\xe2\x20\xf0\xf1\xb0"),
       bytes("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\x20\xd0\x81\xd1\x91\xe2\x96\x91")},
      {"iso8859-5", bytes("\xbf\xe0\xd8\xd2\xd5\xe2\x20\xa1\xf1"),
       bytes("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\x20\xd0\x81\xd1\x91")},
      {"cp1252", bytes("\x80\x20\x63\x61\x66\xe9\x20\x81\x8d\x9f"),
       bytes("\xe2\x82\xac\x20\x63\x61\x66\xc3\xa9\x20\xef\xbf\xbd\xef\xbf\xbd\xc5\xb8")},
      {"latin-1", bytes("\x63\x61\x66\xe9\x20\x80\xff"), bytes("\x63\x61\x66\xc3\xa9\x20\xc2\x80\xc3\xbf")},
      {"ascii", bytes("\x70\x6c\x61\x69\x6e\x20\x80\xff\x21"),
       bytes("\x70\x6c\x61\x69\x6e\x20\xef\xbf\xbd\xef\xbf\xbd\x21")},
      {"utf-16", bytes("\xff\xfe\x41\x00\x1f\x04"), bytes("\x41\xd0\x9f")},             // BOM, little-endian
      {"utf-16", bytes("\xfe\xff\x00\x41\x04\x1f"), bytes("\x41\xd0\x9f")},             // BOM, big-endian
      {"utf-16", bytes("\x41\x00\x1f\x04"), bytes("\x41\xd0\x9f")},                     // no BOM: little-endian
      {"utf-16-le", bytes("\x3d\xd8\x00\xde\x21\x00"), bytes("\xf0\x9f\x98\x80\x21")},  // a surrogate pair
      {"utf-16-be", bytes("\xd8\x3d\xde\x00\x00\x21"), bytes("\xf0\x9f\x98\x80\x21")},
      {"utf-16-le", bytes("\x00\xdc\x41\x00"), bytes("\xef\xbf\xbd\x41")},              // lone low surrogate
      {"utf-16-le", bytes("\x41\x00\x00\xd8\x42\x00"), bytes("\x41\xef\xbf\xbd\x42")},  // lone high surrogate
      {"utf-16-le", bytes("\x41\x00\x00\xd8\x42"), bytes("\x41\xef\xbf\xbd")},          // pair cut short
      {"utf-16-le", bytes("\x41\x00\x42"), bytes("\x41\xef\xbf\xbd")},                  // odd length
      {"utf-8", bytes("\x6f\x6b\x20\xd0\xaf\x20\xff\x20\xe2\x82"),
       bytes("\x6f\x6b\x20\xd0\xaf\x20\xef\xbf\xbd\x20\xef\xbf\xbd")},
  };
  for (const Case& c : cases) {
    // Several cases share a label, so the input is part of the trace to tell them apart.
    SCOPED_TRACE(std::string(c.label) + " " + testing::PrintToString(c.input));
    const std::optional<Charset> charset = find_charset(c.label);
    // Has to stop this test when the label is unknown, because the next line dereferences the
    // result.
    ASSERT_TRUE(charset.has_value());
    EXPECT_EQ(decode_to_utf8(c.input, *charset), c.expected);
  }
}

}  // namespace
}  // namespace brisvane::net
