#include "core/json.h"

#include "core/frozen_json.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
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
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(style_.indent), ' ');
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
  out.reserve(value.byte_size() + 64);
  Writer<FrozenJson::View>(out, style).write(value.root(), 0);
  return out;
}

namespace {

// Builds the tree as the parser streams the text and stops at the first value
// that breaks a limit. nlohmann's parser callback would do the counting too,
// but after each container it rescans its parent, which made reading an array
// of many objects quadratic.
class TreeBuilder {
 public:
  explicit TreeBuilder(JsonLimits limits) : limits_(limits) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
  // Copied, not moved: the parser reuses the buffer for the next token.
  bool string(Json::string_t& value) { return place(Json(value)); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json(Json::value_t::object)); }
  bool start_array(std::size_t) { return open(Json(Json::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    Container& object = open_.back();
    // Every occurrence counts, repeated names too: each one costs a search.
    if (++object.keys > limits_.members) {
      return false;
    }
    member_ = &object.member(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  // The members of a wide object by name, for the search that finds a
  // repeated name: a linear search per member would make a document of many
  // wide objects quadratic again. A tree rather than a hash table, so that
  // no choice of names can make it slow.
  class MemberIndex {
   public:
    explicit MemberIndex(const Json::object_t& members) : positions_(ByName{&members}) {
      for (std::uint32_t i = 0; i < members.size(); ++i) {
        positions_.insert(positions_.end(), i);
      }
    }
    // The position of `name`, or the hint for adding a member of that name
    // (after it is appended: the tree compares it with its neighbours).
    std::pair<std::set<std::uint32_t>::iterator, bool> find(const std::string& name) {
      const auto it = positions_.lower_bound(name);
      return {it, it != positions_.end() && !positions_.key_comp()(name, *it)};
    }
    void add(std::set<std::uint32_t>::iterator where, std::size_t position) {
      positions_.emplace_hint(where, static_cast<std::uint32_t>(position));
    }

   private:
    struct ByName {
      using is_transparent = void;    // NOLINT(readability-identifier-naming): the name the standard asks for
      const Json::object_t* members;  // its operator[] takes names; positions go through begin()
      const std::string& name(std::uint32_t i) const { return members->begin()[i].first; }
      bool operator()(std::uint32_t a, std::uint32_t b) const { return name(a) < name(b); }
      bool operator()(std::uint32_t a, const std::string& b) const { return name(a) < b; }
      bool operator()(const std::string& a, std::uint32_t b) const { return a < name(b); }
    };
    std::set<std::uint32_t, ByName> positions_;
  };

  struct Container {
    // Below this many members a linear search is the cheaper one.
    static constexpr std::size_t INDEXED_FROM = 32;

    Json* value;
    std::size_t keys = 0;
    std::unique_ptr<MemberIndex> index;

    // A repeated name keeps the place of its first occurrence and takes the
    // last value, as nlohmann's own reader does.
    Json& member(const std::string& name) {
      auto& members = value->get_ref<Json::object_t&>();
      if (!index) {
        for (auto& [existing, member] : members) {
          if (existing == name) {
            return member;
          }
        }
        if (members.size() < INDEXED_FROM) {
          return members.emplace_back(name, nullptr).second;
        }
        index = std::make_unique<MemberIndex>(members);
      }
      const auto [where, found] = index->find(name);
      if (found) {
        return members.begin()[*where].second;
      }
      Json& added = members.emplace_back(name, nullptr).second;
      index->add(where, members.size() - 1);
      return added;
    }
  };

  bool place(Json&& value) {
    // The containers already open when a value starts are its depth.
    if (open_.size() > static_cast<std::size_t>(limits_.depth)) {
      return false;
    }
    place_value(std::move(value));
    return true;
  }

  Json* place_value(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json&& container) {
    if (open_.size() > static_cast<std::size_t>(limits_.depth)) {
      return false;
    }
    // The container's place in its parent stays put while it is open: the
    // parent grows only after it closes.
    open_.push_back(Container{place_value(std::move(container)), 0, nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  JsonLimits limits_;
  std::vector<Container> open_;  // innermost last
  Json* member_ = nullptr;       // where the value of the last name goes
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, JsonLimits limits) {
  // A raw NUL is never valid JSON, and the library would stop reading at it.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  TreeBuilder builder(limits);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace brisvane
