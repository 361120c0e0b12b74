#pragma once
// The one JSON writer of the system. Every file format here fixes member
// order, separators and escaping, so all of them are written through
// dump_json with the matching JsonStyle rather than through the library's own
// serialiser.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// Member order is part of every file format, so objects keep insertion order.
using Json = nlohmann::ordered_json;

struct JsonStyle {
  // Negative: one line with ", " and ": ". Otherwise elements on their own
  // lines indented by this many blanks per level, "," at line ends.
  int indent = -1;
  // Non-ASCII characters as \uXXXX escapes instead of themselves.
  bool escape_non_ascii = false;
  // Members of every object sorted by name in code-point order.
  bool sort_keys = false;
};

inline constexpr JsonStyle JSON_ONE_LINE{};
inline constexpr JsonStyle JSON_INDENT_2{.indent = 2};
inline constexpr JsonStyle JSON_INDENT_1{.indent = 1};
// The node key's canonical form: one line, sorted members, non-ASCII as itself.
inline constexpr JsonStyle JSON_CANONICAL{.sort_keys = true};

// Integers in decimal, reals in their shortest round-trip form with a ".0"
// where needed (120.0 stays 120.0), NaN and infinities as null. Text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes.
[[nodiscard]] std::string dump_json(const Json& value, JsonStyle style = JSON_ONE_LINE);

// Parses a whole document in time linear in its size; no value for anything
// that is not valid JSON in UTF-8, has a value inside more than
// MAX_JSON_DEPTH containers or an object of more than MAX_JSON_MEMBERS
// members, a repeated name counted each time (an ordered object finds a
// member by a linear search, so code that looks up every member of a wide
// object takes quadratic time; no file or answer the system reads comes
// near). A repeated name keeps the place of its first occurrence and the
// last value. Never throws.
inline constexpr int MAX_JSON_DEPTH = 128;
inline constexpr std::size_t MAX_JSON_MEMBERS = 4096;
struct JsonLimits {
  int depth = MAX_JSON_DEPTH;
  std::size_t members = MAX_JSON_MEMBERS;
};
// The system's own files whose objects grow with use (source ratings keyed
// by source URL, the profile's ports): thousands of discovered sources must
// never make the whole file read as empty. Wide objects are read through an
// index, so a large limit costs no quadratic time.
inline constexpr JsonLimits OWN_FILE_LIMITS{.depth = MAX_JSON_DEPTH, .members = 1'000'000};
[[nodiscard]] std::optional<Json> parse_json(std::string_view text, JsonLimits limits = {});

}  // namespace brisvane
