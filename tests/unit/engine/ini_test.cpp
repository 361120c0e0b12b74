// The INI reader's rules as tables: each text against the document it must
// give, written back as "[section]" and "key=value" lines (line feeds in a
// value shown as \n), or against the fault it must report.

#include "engine/ini.h"

#include <gtest/gtest.h>

#include <string>

namespace brisvane::engine::ini {
namespace {

// Keeps a value on one line in the expected texts: a value of "1", a line feed and "[Peer]" comes
// out as 1\n[Peer], with a backslash and an n. Other characters pass through unchanged, so a
// carriage return left in a value by the reader would make the comparison fail.
std::string escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Flattens either result into one string. Sections follow each other without a separator, so a
// second one starts right after the last ";" or "]". A fault gets "нет " in front, because the
// reader's message names just the thing that is lacking.
std::string shown(const Outcome<Document>& read) {
  if (!read) {
    return "нет " + read.failure().message;
  }
  std::string out;
  for (const Section& section : read.value().sections) {
    out += "[" + section.name + "]";
    for (const auto& [key, value] : section.entries) {
      out += " " + key + "=" + escaped(value) + ";";
    }
  }
  return out;
}

struct Case {
  const char* what;
  std::string text;
  std::string expected;
};

TEST(IniReader, ReadsSectionsKeysAndValuesByItsRules) {
  // In the row with wide blanks, U+3000 before B is one character against A's two, so B is not
  // deeper and starts its own key. Counted as its three UTF-8 bytes it would look deeper and be
  // joined to A's value.
  const Case cases[] = {
      {"both delimiters, blanks around them", "[Interface]\nPrivateKey = abc=\nMTU:1280\n",
       "[Interface] PrivateKey=abc=; MTU=1280;"},
      {"the first delimiter splits, whichever it is", "[Peer]\nEndpoint: vpn.example:51820\nA = b:c\nB: c=d\n",
       "[Peer] Endpoint=vpn.example:51820; A=b:c; B=c=d;"},
      {"names are case-sensitive and kept as written", "[interface]\nprivatekey = x\n[ Peer ]\nPublicKey = y\n",
       "[interface] privatekey=x;[ Peer ] PublicKey=y;"},
      {"whole-line comments, indented ones too; '#' inside a value stays",
       "# top\n; top\n[Interface]\n  # indented\nDNS = 1.1.1.1 # not a comment\n",
       "[Interface] DNS=1.1.1.1 # not a comment;"},
      {"a value continues on deeper lines, blank lines and comments among them",
       "[Interface]\nAddress = 10.0.0.2,\n   fd00::2,\n\n   # between\n   10.0.0.3\n\n",
       "[Interface] Address=10.0.0.2,\\nfd00::2,\\n\\n10.0.0.3;"},
      {"keys indented alike are separate keys", "[Interface]\n  PrivateKey = a\n  Address = b\n",
       "[Interface] PrivateKey=a; Address=b;"},
      {"an indented section line continues the value", "[Interface]\nA = 1\n  [Peer]\n", "[Interface] A=1\\n[Peer];"},
      {"a repeated section is merged into the first, the later value winning",
       "[Peer]\nPublicKey = one\nEndpoint = a:1\n[Interface]\nMTU = 1\n[Peer]\nPublicKey = two\nPresharedKey = k\n",
       "[Peer] PublicKey=two; Endpoint=a:1; PresharedKey=k;[Interface] MTU=1;"},
      {"a repeated key keeps its place; its continuation follows the later value", "[I]\nA = 1\nB = 2\nA = 3\n  4\n",
       "[I] A=3\\n4; B=2;"},
      {"CR LF and bare CR end lines", "[I]\r\nA = 1\r\nB = 2\rC = 3", "[I] A=1; B=2; C=3;"},
      {"an empty value", "[I]\nA =\nB:\n", "[I] A=; B=;"},
      {"text after the section's last ']' is ignored", "[Peer] # second\n[a]b]\n", "[Peer][a]b]"},
      {"wide blanks count as one character of indentation", "[I]\n  A = 1\n\u3000B = 2\n", "[I] A=1; B=2;"},
      {"nothing at all", "", ""},
  };
  for (const Case& c : cases) {
    // A text that is wrongly refused shows up here as a mismatch with its fault message, since
    // shown() checks the outcome before reading the value.
    EXPECT_EQ(shown(parse(c.text)), c.expected) << c.what;
  }
}

TEST(IniReader, NamesTheLineAndWhatItLacksButNeverQuotesIt) {
  // Key-shaped text placed on the faulty lines, so that a message quoting its line would carry it.
  const std::string secret = "yAej0FG+kHXPto10pcs1dwAOh+ng3pGBOsMZcE4eDje";
  const Case cases[] = {
      {"a key before any section", "PrivateKey = " + secret + "\n[Interface]\n",
       "нет заголовка секции перед строкой 1"},
      {"comments and blank lines are counted", "# WireGuard\n\n" + secret + "\n",
       "нет заголовка секции перед строкой 3"},
      {"'[]' is no section", "[]\n", "нет заголовка секции перед строкой 1"},
      {"a line that is neither a section nor a key line", "[Interface]\nA = 1\n" + secret + "\n",
       "нет «=» или «:» в строке 3"},
      {"a key line without a key", "[Interface]\r\n = " + secret + "\r\n", "нет имени ключа в строке 2"},
      {"the first fault counts", "[I]\nbad\n= also bad\n", "нет «=» или «:» в строке 2"},
  };
  for (const Case& c : cases) {
    const Outcome<Document> read = parse(c.text);
    // Stops the test on an accepted text, because the lines below ask for a failure that would not
    // exist.
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.failure().kind, "ValueError") << c.what;
    EXPECT_EQ(shown(read), c.expected) << c.what;
    // Eight leading characters are enough to catch a shortened quote as well as a full one.
    EXPECT_EQ(read.failure().message.find(secret.substr(0, 8)), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace brisvane::engine::ini
