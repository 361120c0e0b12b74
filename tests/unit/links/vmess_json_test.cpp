// The one-pass reader of vmess JSON must read every text exactly as the
// document parser plus field_text do; the fast path for flat objects only
// changes the cost.

#include "links/vmess_json.h"
#include "links/field_text.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brisvane::parsers {
namespace {

// Two helpers reduce a text to the same shape, an optional list holding one string per VmessField
// in enum order, so a single equality check covers acceptance and every field at once. One test
// feeds them hand-picked texts, the other generated objects. The loops cast 0 up to Count - 1 to
// VmessField, so the fields must be numbered from zero without gaps, with Count after them.
constexpr int FIELD_COUNT = static_cast<int>(VmessField::Count);

// What the document parser makes of the text: no value when it is not an
// object, else each field's text ("" for missing or null).
std::optional<std::vector<std::string>> through_document(const std::string& text) {
  const std::optional<Json> document = parse_json(text);
  // Valid JSON that is not an object, such as [1,2] or null, ends up the same as a syntax error.
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (int i = 0; i < FIELD_COUNT; ++i) {
    const auto it = document->find(vmess_field_name(static_cast<VmessField>(i)));
    // A value for which field_text yields nothing becomes "", the same as a missing member, so the
    // comparison cannot tell the two apart.
    out.push_back(it == document->end() ? std::string() : field_text(*it).value_or(std::string()));
  }
  return out;
}

std::optional<std::vector<std::string>> through_reader(const std::string& text) {
  const auto read = read_vmess_json(text);
  const auto* fields = std::get_if<VmessFields>(&read);
  if (fields == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (int i = 0; i < FIELD_COUNT; ++i) {
    // Each field is stored as its own std::string, so the list stays valid after the local result
    // is gone.
    out.emplace_back(fields->get(static_cast<VmessField>(i)));
  }
  return out;
}

TEST(VmessJson, ReadsAsTheDocumentParserDoes) {
  std::vector<std::string> texts = {
      R"({"add":"a","port":443,"id":"u"})",
      R"( { "add" : "a" , "port" : "443" } )",
      R"({})",
      R"({"port":-0,"aid":00})",
      R"({"port":-0})",
      R"({"port":123456789012345678,"aid":1234567890123456789})",
      R"({"port":18446744073709551615,"aid":-9223372036854775808})",
      R"({"port":1e3,"aid":1.5,"ps":0.1})",
      R"({"ps":"\u0041\u00e9\ud83c\udde9\ud83c\uddea\"\\\/\b\f\n\r\t"})",
      R"({"ps":"\ud83c"})",
      R"({"ps":"\udde9x"})",
      R"({"ps":"\x"})",
      "{\"ps\":\"tab\tinside\"}",
      R"({"add":"a","add":"b","id":null,"id":"x","sni":"s","sni":null})",
      R"({"alpn":["h2","http/1.1"],"host":{"a":[1,null,true]}})",
      R"({"alpn":["h2"],"alpn":"plain"})",
      R"({"tls":true,"net":false,"fp":null})",
      R"({"a":1,})",
      R"({"a":1}x)",
      R"({"a" 1})",
      R"([1,2])",
      R"("text")",
      R"(null)",
      "",
      R"({"ps":"\u00)",
      R"({"add":"é","ps":"Ж"})",
      R"({"port":-})",
      R"({"port":1.})",
      R"({"port":tru})",
      R"({"other":{"deep":[[[[]]]]},"add":"a"})",
  };
  for (const std::string& text : texts) {
    // Two empty optionals are equal, but an empty optional never equals a list of empty strings:
    // {} must be accepted with blank fields, while [1,2] must be refused by both.
    EXPECT_EQ(through_reader(text), through_document(text)) << "text: " << text;
  }
}

TEST(VmessJson, GeneratedObjects) {
  // Members of every shape, in every order, deterministic.
  const std::vector<std::string> names = {"\"add\"", "\"port\"", "\"ps\"", "\"aid\"", "\"x\"", "\"p\\u0073\""};
  // "01" is not valid JSON, so some rounds check that both sides refuse.
  const std::vector<std::string> values = {"\"v\"", "443",        "-7",          "0",
                                           "null",  "true",       "false",       "1.25",
                                           "[1]",   "{\"k\":2}",  "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
                                           "01",    "\"a\\\"b\"", "1e2"};
  std::uint32_t state = 12345;
  const auto next = [&state](std::size_t limit) {
    // Unsigned arithmetic wraps modulo 2^32, and the shift drops the low bits, which repeat in
    // short cycles in such a generator.
    state = state * 1103515245u + 12345u;
    return static_cast<std::size_t>((state >> 8) % limit);
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text = "{";
    // Zero to four members, so empty objects and repeated names both occur.
    const std::size_t members = next(5);
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) {
        text += next(2) == 0 ? "," : " , ";
      }
      text += names[next(names.size())] + ":" + values[next(values.size())];
    }
    text += "}";
    EXPECT_EQ(through_reader(text), through_document(text)) << "text: " << text;
  }
}

}  // namespace
}  // namespace brisvane::parsers
