#include "core/json.h"

#include "core/frozen_json.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

namespace brisvane {

namespace {

constexpr char HEX[] = "0123456789abcdef";

using json_detail::Sink;

void put_u_escape(Sink& out, unsigned value) {
  const char escape[6] = {
      '\\', 'u', HEX[(value >> 12) & 0xF], HEX[(value >> 8) & 0xF], HEX[(value >> 4) & 0xF], HEX[value & 0xF]};
  out.put(std::string_view(escape, sizeof escape));
}

void put_escape(Sink& out, unsigned char c) {
  switch (c) {
    case '"':
      out.put("\\\"");
      break;
    case '\\':
      out.put("\\\\");
      break;
    case '\b':
      out.put("\\b");
      break;
    case '\f':
      out.put("\\f");
      break;
    case '\n':
      out.put("\\n");
      break;
    case '\r':
      out.put("\\r");
      break;
    case '\t':
      out.put("\\t");
      break;
    default:
      put_u_escape(out, c);
  }
}

void put_code_point_escape(Sink& out, std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  char32_t cp = lead & (sequence.size() == 2 ? 0x1Fu : sequence.size() == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3Fu);
  }
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    put_u_escape(out, 0xD800 + (v >> 10));
    put_u_escape(out, 0xDC00 + (v & 0x3FF));
  } else {
    put_u_escape(out, cp);
  }
}

// Run per piece of text: GCC at -O2 leaves it a call, which costs more than its work.
#if defined(__GNUC__)
#define BRISVANE_HOT_INLINE [[gnu::always_inline]] inline
#else
#define BRISVANE_HOT_INLINE inline
#endif

// Whether none of eight bytes needs a second look: each printable ASCII,
// neither '"' nor '\\' (nor DEL, which one style escapes).
BRISVANE_HOT_INLINE bool plain_word(std::uint64_t word) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
  const std::uint64_t below_space = (word - 0x20 * ONES) & ~word & HIGH;
  return ((word & HIGH) | below_space | has_zero(word ^ ('"' * ONES)) | has_zero(word ^ ('\\' * ONES)) |
          has_zero(word ^ (0x7F * ONES))) == 0;
}

#undef BRISVANE_HOT_INLINE

// The bytes that stand as themselves in every form.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) {
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  }
  return plain;
}();

// Whether every byte of `raw` stands as itself, eight at a time: a short
// text is checked as one word made of its bytes (some twice), and a long
// one's tail as its last eight bytes.
bool all_plain(std::string_view raw) noexcept {
  const char* at = raw.data();
  const std::size_t size = raw.size();
  std::uint64_t word = 0;
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::memcpy(&word, at + i, sizeof word);
      if (!plain_word(word)) {
        return false;
      }
    }
    std::memcpy(&word, at + size - 8, sizeof word);
    return plain_word(word);
  }
  if (size >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, at, sizeof head);
    std::memcpy(&tail, at + size - 4, sizeof tail);
    return plain_word(head | (static_cast<std::uint64_t>(tail) << 32));
  }
  if (size > 0) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])); };
    constexpr std::uint64_t FILL = 0x6161616161000000ULL;  // "a" in the bytes not taken
    return plain_word(byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16) | FILL);
  }
  return true;
}

// The body of a string. Characters that stand as themselves are copied in
// runs, eight bytes are checked at a time, and UTF-8 is checked in the same
// pass.
void put_string_body(Sink& out, std::string_view raw, bool escape_non_ascii) {
  // The usual case first: every byte stands as itself.
  if (all_plain(raw)) {
    out.put(raw);
    return;
  }
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (i + 8 <= raw.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, raw.data() + i, sizeof word);
      if (plain_word(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(raw[i]);
    if (PLAIN[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = text::utf8_sequence_length(raw, i);
      if (length == 0) {
        // Text that is not valid UTF-8 (which records never hold, by
        // construction) is written repaired, so that a stray byte never
        // produces a file that no reader accepts. The repair keeps what
        // came before as it was.
        out.put(raw.substr(run, i - run));
        put_string_body(out, text::decode_utf8_lossy(raw.substr(i)), escape_non_ascii);
        return;
      }
      if (escape_non_ascii) {
        out.put(raw.substr(run, i - run));
        put_code_point_escape(out, raw.substr(i, length));
        run = i + length;
      }
      i += length;
      continue;
    }
    if (c == 0x7F && !escape_non_ascii) {
      ++i;
      continue;
    }
    out.put(raw.substr(run, i - run));
    put_escape(out, c);
    run = ++i;
  }
  out.put(raw.substr(run));
}

// `plain`: the text is known to need no escape (a common word of the packed form).
void put_string(Sink& out, std::string_view raw, bool escape_non_ascii, bool plain = false) {
  out.put('"');
  if (plain) {
    out.put(raw);
  } else {
    put_string_body(out, raw, escape_non_ascii);
  }
  out.put('"');
}

// A common word of the packed form as a member's name is written, quotes
// and separator with it: the words need no escape.
std::string_view quoted_word(unsigned char word) {
  static const auto QUOTED = [] {
    std::array<std::string, frozen_json_detail::WORD_COUNT> quoted;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      quoted[i] = "\"" + std::string(frozen_json_detail::WORDS[i]) + "\": ";
    }
    return quoted;
  }();
  return QUOTED[word];
}

template <typename Integer>
void put_integer(Sink& out, Integer value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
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
  static bool plain(const Json*) { return false; }
  static std::int64_t integer(const Json* v) { return v->get<std::int64_t>(); }
  static std::uint64_t unsigned_integer(const Json* v) { return v->get<std::uint64_t>(); }
  static double real(const Json* v) { return v->get<double>(); }
  static std::size_t size(const Json* v) { return v->size(); }
  template <typename Visit>
  static void members(const Json* v, Visit&& visit) {
    for (const auto& [name, member] : v->get_ref<const Json::object_t&>()) {
      visit(std::string_view(name), &member, frozen_json_detail::NO_WORD);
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
  static bool plain(View v) { return v.is_word(); }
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
  Writer(Sink& out, JsonStyle style) : out_(out), style_(style) {}

  void write(V value, int depth) {
    switch (A::kind(value)) {
      case FrozenJson::Kind::Object:
        write_object(value, depth);
        break;
      case FrozenJson::Kind::Array:
        write_array(value, depth);
        break;
      case FrozenJson::Kind::String:
        put_string(out_, A::string(value), style_.escape_non_ascii, A::plain(value));
        break;
      case FrozenJson::Kind::True:
        out_.put("true");
        break;
      case FrozenJson::Kind::False:
        out_.put("false");
        break;
      case FrozenJson::Kind::Integer:
        put_integer(out_, A::integer(value));
        break;
      case FrozenJson::Kind::Unsigned:
        put_integer(out_, A::unsigned_integer(value));
        break;
      case FrozenJson::Kind::Real: {
        const double real = A::real(value);
        out_.put(std::isfinite(real) ? std::string_view(text::format_real(real)) : std::string_view("null"));
        break;
      }
      case FrozenJson::Kind::Null:
        out_.put("null");
    }
  }

 private:
  struct Member {
    std::string_view name;
    V value;
    unsigned char word;  // the name's index among the packed form's words, or NO_WORD
  };

  void newline(int depth) {
    out_.put('\n');
    for (int i = depth * style_.indent; i > 0; --i) {
      out_.put(' ');
    }
  }

  void separator(int depth) {
    if (style_.indent < 0) {
      out_.put(", ");
    } else {
      out_.put(',');
      newline(depth);
    }
  }

  void write_object(V object, int depth) {
    const std::size_t size = A::size(object);
    if (size == 0) {
      out_.put("{}");
      return;
    }
    out_.put('{');
    if (style_.indent >= 0) {
      newline(depth + 1);
    }
    if (style_.sort_keys) {
      write_sorted_members(object, size, depth);
    } else {
      bool first = true;
      A::members(object, [&](std::string_view name, V member, unsigned char word) {
        write_member(name, word, member, depth, first);
        first = false;
      });
    }
    if (style_.indent >= 0) {
      newline(depth);
    }
    out_.put('}');
  }

  void write_member(std::string_view name, unsigned char word, V value, int depth, bool first) {
    if (!first) {
      separator(depth + 1);
    }
    if (word != frozen_json_detail::NO_WORD) {
      out_.put(quoted_word(word));  // "name": in one piece
    } else {
      put_string(out_, name, style_.escape_non_ascii);
      out_.put(": ");
    }
    write(value, depth + 1);
  }

  void write_sorted_members(V object, std::size_t size, int depth) {
    // Objects here are small; their members are ordered without allocating
    // (or even initialising room) for the usual sizes. Names within an
    // object are unique, so any sort is stable.
    constexpr std::size_t INLINE_MEMBERS = 24;
    union Room {
      Room() {}
      Member member;
    };
    Room inline_members[INLINE_MEMBERS];
    std::vector<Room> heap_members;
    Room* room = inline_members;
    if (size > INLINE_MEMBERS) {
      heap_members.resize(size);
      room = heap_members.data();
    }
    std::size_t count = 0;
    A::members(object, [&](std::string_view name, V member, unsigned char word) {
      new (&room[count].member) Member{name, member, word};
      ++count;
    });
    // Two common words compare by their known order, without their bytes.
    std::sort(room, room + count, [](const Room& a, const Room& b) {
      using frozen_json_detail::NO_WORD;
      using frozen_json_detail::WORD_RANK;
      if (a.member.word != NO_WORD && b.member.word != NO_WORD) {
        return WORD_RANK[a.member.word] < WORD_RANK[b.member.word];
      }
      return a.member.name < b.member.name;
    });
    for (std::size_t i = 0; i < count; ++i) {
      const Member& member = room[i].member;
      write_member(member.name, member.word, member.value, depth, i == 0);
    }
  }

  void write_array(V array, int depth) {
    if (A::size(array) == 0) {
      out_.put("[]");
      return;
    }
    out_.put('[');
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
    out_.put(']');
  }

  Sink& out_;
  JsonStyle style_;
};

}  // namespace

std::string dump_json(const Json& value, JsonStyle style) {
  std::string out;
  out.reserve(256);
  {
    Sink sink(out);
    Writer<const Json*>(sink, style).write(&value, 0);
  }
  return out;
}

std::string dump_json(const FrozenJson& value, JsonStyle style) {
  std::string out;
  // The text is about twice the packed bytes, where names are a byte each.
  out.reserve(2 * value.byte_size() + 64);
  append_json(out, value.root(), style);
  return out;
}

void append_json(std::string& out, FrozenJson::View value, JsonStyle style) {
  Sink sink(out);
  Writer<FrozenJson::View>(sink, style).write(value, 0);
}

namespace json_detail {

void Sink::grow(std::size_t more) {
  const auto used = static_cast<std::size_t>(at_ == nullptr ? out_.size() : at_ - out_.data());
  out_.resize(std::max(used + more, used + (used - start_) + 256));
  at_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

}  // namespace json_detail

// --- JsonWriter --------------------------------------------------------------

JsonWriter::JsonWriter(std::string& out, JsonStyle style) : sink_(out), style_(style) {
  assert(!style.sort_keys);
}

void JsonWriter::newline(std::size_t depth) {
  sink_.put('\n');
  for (std::size_t i = depth * static_cast<std::size_t>(style_.indent); i > 0; --i) {
    sink_.put(' ');
  }
}

// Before a member's name or an element: the separator and, when indented,
// the new line; the same as the tree writer puts there.
void JsonWriter::before_item() {
  const std::uint64_t bit = std::uint64_t{1} << depth_;
  if ((started_ & bit) != 0) {
    if (style_.indent < 0) {
      sink_.put(", ");
    } else {
      sink_.put(',');
      newline(depth_);
    }
  } else {
    started_ |= bit;
    if (style_.indent >= 0) {
      newline(depth_);
    }
  }
}

void JsonWriter::before_value() {
  if (depth_ > 0 && (arrays_ & (std::uint64_t{1} << depth_)) != 0) {
    before_item();
  }
}

void JsonWriter::open(char bracket, bool array) {
  before_value();
  assert(depth_ + 1 < 64);
  sink_.put(bracket);
  ++depth_;
  const std::uint64_t bit = std::uint64_t{1} << depth_;
  started_ &= ~bit;
  arrays_ = array ? arrays_ | bit : arrays_ & ~bit;
}

void JsonWriter::close(char bracket) {
  assert(depth_ > 0);
  const bool started = (started_ & (std::uint64_t{1} << depth_)) != 0;
  --depth_;
  if (started && style_.indent >= 0) {
    newline(depth_);
  }
  sink_.put(bracket);
}

JsonWriter& JsonWriter::begin_object() {
  open('{', false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[', true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::name(std::string_view member_name) {
  assert(depth_ > 0 && (arrays_ & (std::uint64_t{1} << depth_)) == 0);
  before_item();
  put_string(sink_, member_name, style_.escape_non_ascii);
  sink_.put(": ");
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  sink_.put("null");
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  sink_.put(flag ? std::string_view("true") : std::string_view("false"));
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  put_integer(sink_, number);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  put_integer(sink_, number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  before_value();
  sink_.put(std::isfinite(number) ? std::string_view(text::format_real(number)) : std::string_view("null"));
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  put_string(sink_, text, style_.escape_non_ascii);
  return *this;
}

JsonWriter& JsonWriter::value(const Json& tree) {
  before_value();
  Writer<const Json*>(sink_, style_).write(&tree, static_cast<int>(depth_));
  return *this;
}

JsonWriter& JsonWriter::frozen_value(const FrozenJson& frozen) {
  before_value();
  Writer<FrozenJson::View>(sink_, style_).write(frozen.root(), static_cast<int>(depth_));
  return *this;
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
