#pragma once
// The one JSON writer of the system. Every file format here fixes member
// order, separators and escaping, so all of them are written through
// dump_json with the matching JsonStyle rather than through the library's own
// serialiser.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <cstring>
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

class FrozenJson;

namespace json_detail {

#if defined(__GNUC__)
// The writer's few tiny hot steps, run per character or piece: GCC at -O2
// leaves them as calls, which cost more than their work.
#define BRISVANE_JSON_HOT [[gnu::always_inline]] inline
#else
#define BRISVANE_JSON_HOT inline
#endif

// Where the writer's text goes: straight into the string's own room, grown
// as it fills, and cut to what was written at the end. std::string would
// check its room, out of line, for each of the many small pieces.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), start_(out.size()) { grow(256); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  BRISVANE_JSON_HOT void put(char c) {
    if (at_ == end_) {
      grow(1);
    }
    *at_++ = c;
  }
  BRISVANE_JSON_HOT void put(std::string_view text) {
    const std::size_t size = text.size();
    if (static_cast<std::size_t>(end_ - at_) < size) {
      grow(size);
    }
    // Most pieces are a few bytes: two overlapping moves of a fixed size
    // (within the piece) instead of a call.
    const char* from = text.data();
    if (size >= 8 && size <= 16) {
      std::memcpy(at_, from, 8);
      std::memcpy(at_ + size - 8, from + size - 8, 8);
    } else if (size >= 4 && size < 8) {
      std::memcpy(at_, from, 4);
      std::memcpy(at_ + size - 4, from + size - 4, 4);
    } else if (size < 4) {
      for (std::size_t i = 0; i < size; ++i) {
        at_[i] = from[i];
      }
    } else {
      std::memcpy(at_, from, size);
    }
    at_ += size;
  }

 private:
  void grow(std::size_t more);

  std::string& out_;
  std::size_t start_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace json_detail

#undef BRISVANE_JSON_HOT

// Writes one JSON value piece by piece onto the end of `out`, in the same
// forms as dump_json (one line or indented; not sorted: members go out in
// the order given): for output written too often to build a tree first.
// `out` holds the text once the writer is gone, and only then.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonStyle style = JSON_ONE_LINE);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the enclosing object.
  JsonWriter& name(std::string_view member_name);

  JsonWriter& null();
  JsonWriter& value(bool flag);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(double number);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(const Json& tree);
  // A FrozenJson, named only through a template: Json converts itself to
  // any type, and this header cannot see FrozenJson's.
  template <std::same_as<FrozenJson> Frozen>
  JsonWriter& value(const Frozen& frozen) {
    return frozen_value(frozen);
  }

  // name(member_name) and value(v) in one call.
  template <typename T>
  JsonWriter& member(std::string_view member_name, const T& v) {
    name(member_name);
    return value(v);
  }

 private:
  void open(char bracket, bool array);
  void close(char bracket);
  void before_item();
  void before_value();
  void newline(std::size_t depth);
  JsonWriter& frozen_value(const FrozenJson& frozen);

  json_detail::Sink sink_;
  JsonStyle style_;
  std::size_t depth_ = 0;      // containers open
  std::uint64_t started_ = 0;  // bit d: the container at depth d has an item
  std::uint64_t arrays_ = 0;   // bit d: the container at depth d is an array
};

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
