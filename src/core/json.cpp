#include "core/json.h"

#include "core/frozen_json.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace brisvane {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned value) {
  out += "\\u";
  out += HEX[(value >> 12) & 0xF];
  out += HEX[(value >> 8) & 0xF];
  out += HEX[(value >> 4) & 0xF];
  out += HEX[value & 0xF];
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      break;
    case '\\':
      out.append("\\\\", 2);
      break;
    case '\b':
      out.append("\\b", 2);
      break;
    case '\f':
      out.append("\\f", 2);
      break;
    case '\n':
      out.append("\\n", 2);
      break;
    case '\r':
      out.append("\\r", 2);
      break;
    case '\t':
      out.append("\\t", 2);
      break;
    default:
      append_u_escape(out, c);
  }
}

void append_code_point_escape(std::string& out, std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  char32_t cp = lead & (sequence.size() == 2 ? 0x1Fu : sequence.size() == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3Fu);
  }
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
}

// One pass: characters that stand as themselves are copied in runs, UTF-8
// is checked as it goes, and text that is not valid UTF-8 (which records
// never hold, by construction) is written repaired, so that a stray byte
// never produces a file that no reader accepts.
void write_string(std::string& out, std::string_view raw, bool escape_non_ascii) {
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = text::utf8_sequence_length(raw, i);
      if (length == 0) {
        out.resize(start);
        write_string(out, text::decode_utf8_lossy(raw), escape_non_ascii);
        return;
      }
      if (escape_non_ascii) {
        out.append(raw, run, i - run);
        append_code_point_escape(out, raw.substr(i, length));
        run = i + length;
      }
      i += length;
      continue;
    }
    if (c == 0x7F && !escape_non_ascii) {
      ++i;
      continue;
    }
    out.append(raw, run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(raw, run, raw.size() - run);
  out.push_back('"');
}

// How the writer reads each kind of tree: nlohmann's, and the frozen buffer.
template <typename V>
struct Access;

template <>
struct Access<const Json*> {
  static FrozenJson::Kind kind(const Json* v) {
    switch (v->type()) {
      case Json::value_t::object:
        return FrozenJson::Kind::Object;
      case Json::value_t::array:
        return FrozenJson::Kind::Array;
      case Json::value_t::string:
        return FrozenJson::Kind::String;
      case Json::value_t::boolean:
        return v->get<bool>() ? FrozenJson::Kind::True : FrozenJson::Kind::False;
      case Json::value_t::number_integer:
        return FrozenJson::Kind::Integer;
      case Json::value_t::number_unsigned:
        return FrozenJson::Kind::Unsigned;
      case Json::value_t::number_float:
        return FrozenJson::Kind::Real;
      default:
        return FrozenJson::Kind::Null;
    }
  }
  static std::string_view string(const Json* v) { return v->get_ref<const std::string&>(); }
  static std::int64_t integer(const Json* v) { return v->get<std::int64_t>(); }
  static std::uint64_t unsigned_integer(const Json* v) { return v->get<std::uint64_t>(); }
  static double real(const Json* v) { return v->get<double>(); }
  static std::size_t size(const Json* v) { return v->size(); }
  template <typename Visit>
  static void members(const Json* v, Visit&& visit) {
    for (const auto& [name, member] : v->get_ref<const Json::object_t&>()) {
      visit(std::string_view(name), &member);
    }
  }
  template <typename Visit>
  static void elements(const Json* v, Visit&& visit) {
    for (const Json& element : *v) {
      visit(&element);
    }
  }
};

template <>
struct Access<FrozenJson::View> {
  using View = FrozenJson::View;
  static FrozenJson::Kind kind(View v) { return v.kind(); }
  static std::string_view string(View v) { return *v.string(); }
  static std::int64_t integer(View v) { return *v.integer(); }
  static std::uint64_t unsigned_integer(View v) { return *v.unsigned_integer(); }
  static double real(View v) { return *v.real(); }
  static std::size_t size(View v) { return v.size(); }
  template <typename Visit>
  static void members(View v, Visit&& visit) {
    v.for_each_member(visit);
  }
  template <typename Visit>
  static void elements(View v, Visit&& visit) {
    v.for_each_element(visit);
  }
};

template <typename V>
class Writer {
 public:
  using A = Access<V>;
  Writer(std::string& out, JsonStyle style) : out_(out), style_(style) {}

  void write(V value, int depth) {
    switch (A::kind(value)) {
      case FrozenJson::Kind::Object:
        write_object(value, depth);
        break;
      case FrozenJson::Kind::Array:
        write_array(value, depth);
        break;
      case FrozenJson::Kind::String:
        write_string(out_, A::string(value), style_.escape_non_ascii);
        break;
      case FrozenJson::Kind::True:
        out_ += "true";
        break;
      case FrozenJson::Kind::False:
        out_ += "false";
        break;
      case FrozenJson::Kind::Integer:
        out_ += std::to_string(A::integer(value));
        break;
      case FrozenJson::Kind::Unsigned:
        out_ += std::to_string(A::unsigned_integer(value));
        break;
      case FrozenJson::Kind::Real: {
        const double real = A::real(value);
        out_ += std::isfinite(real) ? text::format_real(real) : "null";
        break;
      }
      case FrozenJson::Kind::Null:
        out_ += "null";
    }
  }

 private:
  struct Member {
    std::string_view name;
    V value;
  };

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth * style_.indent), ' ');
  }

  void separator(int depth) {
    if (style_.indent < 0) {
      out_.append(", ", 2);
    } else {
      out_ += ',';
      newline(depth);
    }
  }

  void write_object(V object, int depth) {
    const std::size_t size = A::size(object);
    if (size == 0) {
      out_ += "{}";
      return;
    }
    // Objects here are small; their members are ordered without allocating
    // for the usual sizes. Names within an object are unique, so any sort is stable.
    std::array<Member, 24> inline_members{};
    std::vector<Member> heap_members;
    Member* members = inline_members.data();
    if (size > inline_members.size()) {
      heap_members.resize(size);
      members = heap_members.data();
    }
    std::size_t count = 0;
    A::members(object, [&](std::string_view name, V member) { members[count++] = Member{name, member}; });
    if (style_.sort_keys) {
      std::sort(members, members + count, [](const Member& a, const Member& b) { return a.name < b.name; });
    }
    out_ += '{';
    if (style_.indent >= 0) {
      newline(depth + 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        separator(depth + 1);
      }
      write_string(out_, members[i].name, style_.escape_non_ascii);
      out_.append(": ", 2);
      write(members[i].value, depth + 1);
    }
    if (style_.indent >= 0) {
      newline(depth);
    }
    out_ += '}';
  }

  void write_array(V array, int depth) {
    if (A::size(array) == 0) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    if (style_.indent >= 0) {
      newline(depth + 1);
    }
    bool first = true;
    A::elements(array, [&](V element) {
      if (!first) {
        separator(depth + 1);
      }
      first = false;
      write(element, depth + 1);
    });
    if (style_.indent >= 0) {
      newline(depth);
    }
    out_ += ']';
  }

  std::string& out_;
  JsonStyle style_;
};

}  // namespace

std::string dump_json(const Json& value, JsonStyle style) {
  std::string out;
  out.reserve(256);
  Writer<const Json*>(out, style).write(&value, 0);
  return out;
}

std::string dump_json(const FrozenJson& value, JsonStyle style) {
  std::string out;
  // The text is about twice the packed bytes, where names are a byte each.
  out.reserve(2 * value.byte_size() + 64);
  Writer<FrozenJson::View>(out, style).write(value.root(), 0);
  return out;
}

void append_json(std::string& out, FrozenJson::View value, JsonStyle style) {
  Writer<FrozenJson::View>(out, style).write(value, 0);
}

std::optional<Json> parse_json(std::string_view text) {
  // A raw NUL is never valid JSON, and the library would stop reading at it.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Thrown from the callback to stop at the first object that breaks a limit.
  struct TooLarge {};
  std::vector<std::size_t> members;  // of each object being read, innermost last
  const Json::parser_callback_t limit = [&members](int depth, Json::parse_event_t event, Json&) {
    if (depth > MAX_JSON_DEPTH) {
      throw TooLarge{};
    }
    switch (event) {
      case Json::parse_event_t::object_start:
        members.push_back(0);
        break;
      case Json::parse_event_t::key:
        if (++members.back() > MAX_JSON_MEMBERS) {
          throw TooLarge{};
        }
        break;
      case Json::parse_event_t::object_end:
        members.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      return std::nullopt;
    }
    return value;
  } catch (const TooLarge&) {
    return std::nullopt;
  }
}

}  // namespace brisvane
