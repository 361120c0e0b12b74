#pragma once
// Immutable values that a scan holds by the hundred thousand: SharedText (a
// text that its copies share) and FrozenJson (a JSON value in one buffer).
//
// A tree of small allocations per outbound costs several times the link it
// came from and most of the reader's time; one buffer per value, packed
// (short lengths, the members' names and common words of engine outbounds
// as one byte), costs less than the size of its text. Read it in place
// through View, write it with dump_json, and turn it into a Json tree where
// a caller needs to change or insert it.
//
// Both are plain values, safe to read and copy from several threads at
// once: a copy shares the buffer (the count of its holders is atomic), and
// nothing ever changes a buffer once it is made.

#include "core/json.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisvane {

class SharedText;

// What compares with a SharedText as text: a literal, a std::string, a view.
template <typename Text>
concept TextLike = std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, SharedText>;

// A read-only text shared by its copies: one pointer wide, and a copy costs
// a count rather than an allocation (every node of one download carries the
// same source URL). An empty text holds no buffer.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string_view text);  // NOLINT(google-explicit-constructor): stands for a string
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT
  SharedText(const SharedText& other) noexcept;
  SharedText(SharedText&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept;
  SharedText& operator=(SharedText&& other) noexcept;
  ~SharedText() { release(); }

  [[nodiscard]] std::string_view view() const noexcept {
    return head_ == nullptr ? std::string_view() : std::string_view(bytes(), head_->size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return head_ == nullptr ? 0 : head_->size; }
  // Whether both share one buffer (equal texts made apart do not).
  [[nodiscard]] bool shares_with(const SharedText& other) const noexcept { return head_ == other.head_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.head_ == b.head_ || a.view() == b.view();
  }
  template <TextLike Text>
  friend bool operator==(const SharedText& a, const Text& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::string operator+(std::string left, const SharedText& right) { return left.append(right.view()); }

 private:
  struct Head {
    std::atomic<std::uint32_t> holders;
    std::uint32_t size;
  };
  [[nodiscard]] const char* bytes() const noexcept { return reinterpret_cast<const char*>(head_ + 1); }
  void release() noexcept;

  Head* head_ = nullptr;
};

// The packed form, read in place (frozen_json.cpp describes it).
namespace frozen_json_detail {

enum Tag : char {
  TagNull = 0,
  TagFalse = 1,
  TagTrue = 2,
  TagInteger = 3,
  TagUnsigned = 4,
  TagReal = 5,
  TagString = 6,
  TagWord = 7,
  TagObject = 8,
  TagArray = 9,
};
inline constexpr unsigned char NAME_INLINE = 0xFF;

// Texts that the packed form holds as one byte: member names of engine
// outbounds and the values they repeat most. The form lives only in memory;
// nothing stores it, so the list may change freely.
// clang-format off
inline constexpr std::string_view WORDS[] = {
    // names
    "type", "tag", "server", "server_port", "uuid", "password", "method", "flow", "security", "alter_id",
    "packet_encoding", "network", "tls", "enabled", "server_name", "insecure", "alpn", "utls", "fingerprint",
    "reality", "public_key", "short_id", "transport", "path", "headers", "Host", "host", "max_early_data",
    "early_data_header_name", "service_name", "obfs", "plugin", "plugin_opts", "up_mbps", "down_mbps", "multiplex",
    // values
    "vmess", "vless", "trojan", "shadowsocks", "hysteria2", "salamander", "auto", "none", "zero", "ws", "grpc",
    "http", "httpupgrade", "tcp", "udp", "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq",
    "random", "randomized", "h2", "h3", "http/1.1", "xtls-rprx-vision", "xtls-rprx-vision-udp443",
    "Sec-WebSocket-Protocol", "/", "aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305", "aes-128-cfb", "aes-256-cfb", "aes-128-ctr", "aes-256-ctr", "rc4-md5",
    "chacha20-ietf", "xudp", "packetaddr",
};
// clang-format on
inline constexpr std::size_t WORD_COUNT = std::size(WORDS);
static_assert(WORD_COUNT < NAME_INLINE);
inline constexpr unsigned char NO_WORD = 0xFF;

inline constexpr std::size_t LONGEST_WORD = [] {
  std::size_t longest = 0;
  for (std::string_view word : WORDS) {
    longest = word.size() > longest ? word.size() : longest;
  }
  return longest;
}();

// Words by a hash of their length and three of their bytes, probed linearly:
// telling a text is no word costs a probe or two, not a search of the list.
inline constexpr std::size_t WORD_SLOTS = 256;

constexpr std::size_t word_hash(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(text[i])); };
  return (text.size() * 37 + byte(0) * 7 + byte(text.size() / 2) * 13 + byte(text.size() - 1) * 3) % WORD_SLOTS;
}

inline constexpr std::array<unsigned char, WORD_SLOTS> WORD_TABLE = [] {
  std::array<unsigned char, WORD_SLOTS> table{};
  for (unsigned char& slot : table) {
    slot = NO_WORD;
  }
  for (std::size_t i = 0; i < WORD_COUNT; ++i) {
    std::size_t at = word_hash(WORDS[i]);
    while (table[at] != NO_WORD) {
      at = (at + 1) % WORD_SLOTS;
    }
    table[at] = static_cast<unsigned char>(i);
  }
  return table;
}();

// Each word's place in code-point order, for sorting members by name.
inline constexpr std::array<unsigned char, WORD_COUNT> WORD_RANK = [] {
  std::array<unsigned char, WORD_COUNT> rank{};
  for (std::size_t i = 0; i < WORD_COUNT; ++i) {
    std::size_t before = 0;
    for (std::size_t j = 0; j < WORD_COUNT; ++j) {
      before += WORDS[j] < WORDS[i] ? 1 : 0;
    }
    rank[i] = static_cast<unsigned char>(before);
  }
  return rank;
}();

// The index of `text` in WORDS, or NO_WORD.
constexpr unsigned char word_index(std::string_view text) noexcept {
  if (text.empty() || text.size() > LONGEST_WORD) {
    return NO_WORD;
  }
  for (std::size_t at = word_hash(text);; at = (at + 1) % WORD_SLOTS) {
    const unsigned char index = WORD_TABLE[at];
    if (index == NO_WORD || WORDS[index] == text) {
      return index;
    }
  }
}

inline std::uint64_t read_varint(const char*& at) noexcept {
  auto byte = static_cast<unsigned char>(*at++);
  std::uint64_t value = byte & 0x7Fu;
  for (int shift = 7; (byte & 0x80u) != 0; shift += 7) {
    byte = static_cast<unsigned char>(*at++);
    value |= static_cast<std::uint64_t>(byte & 0x7Fu) << shift;
  }
  return value;
}

// A member's name at `at`, and where its value begins.
inline std::string_view read_name(const char*& at) noexcept {
  const auto first = static_cast<unsigned char>(*at++);
  if (first != NAME_INLINE) {
    return WORDS[first];
  }
  const auto length = static_cast<std::size_t>(read_varint(at));
  const std::string_view name(at, length);
  at += length;
  return name;
}

template <typename T>
T read_fixed(const char* at) noexcept {
  T value{};
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace frozen_json_detail

// A member's name for FrozenJsonBuilder, with its place among the packed
// form's words: found when the program is compiled for a literal, which is
// how the reader names every member.
class MemberName {
 public:
  template <std::size_t N>
  consteval MemberName(const char (&text)[N])  // NOLINT(google-explicit-constructor): a literal is a name
      : text_(text, N - 1), word_(frozen_json_detail::word_index(text_)) {}
  explicit constexpr MemberName(std::string_view text) noexcept
      : text_(text), word_(frozen_json_detail::word_index(text)) {}

  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }
  // Its index in the words, or frozen_json_detail::NO_WORD.
  [[nodiscard]] constexpr unsigned char word() const noexcept { return word_; }

 private:
  std::string_view text_;
  unsigned char word_;
};

class FrozenJson {
 public:
  enum class Kind : char {
    Null = 'z',
    True = 'T',
    False = 'F',
    Integer = 'i',
    Unsigned = 'u',
    Real = 'r',
    String = 's',
    Object = 'o',
    Array = 'a',
  };

  // A read-only cursor on one value inside a FrozenJson; valid while the
  // FrozenJson (or a copy sharing its buffer) lives.
  class View {
   public:
    // A null value.
    View() noexcept : at_("") {}
    [[nodiscard]] Kind kind() const noexcept;
    [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::Object; }
    [[nodiscard]] bool is_true() const noexcept { return kind() == Kind::True; }
    // The value when it is of that kind; no value otherwise.
    [[nodiscard]] std::optional<std::string_view> string() const noexcept;
    [[nodiscard]] std::optional<std::int64_t> integer() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> unsigned_integer() const noexcept;
    [[nodiscard]] std::optional<double> real() const noexcept;
    // Members of an object or elements of an array; 0 for anything else.
    [[nodiscard]] std::size_t size() const noexcept;
    // A member of an object by name; a literal name compares as one byte.
    [[nodiscard]] std::optional<View> find(MemberName name) const noexcept;

    // A string held as one of the packed form's common words: printable
    // ASCII with nothing a JSON writer escapes.
    [[nodiscard]] bool is_word() const noexcept { return *at_ == frozen_json_detail::TagWord; }

    // Visits members (name, value) or elements (value) in order. A visitor
    // of (name, value, unsigned char) also learns the name's index among the
    // common words (frozen_json_detail::NO_WORD for none).
    template <typename Visit>
    void for_each_member(Visit&& visit) const;
    template <typename Visit>
    void for_each_element(Visit&& visit) const;

    [[nodiscard]] Json to_json() const;

   private:
    friend class FrozenJson;
    friend class FrozenJsonBuilder;
    explicit View(const char* at) : at_(at) {}
    // The bytes of the next value after this one.
    [[nodiscard]] const char* end() const noexcept;
    // Where a container's members or elements begin, and how many there are.
    [[nodiscard]] const char* body(std::uint32_t& count) const noexcept;

    const char* at_;
  };

  // An empty object.
  FrozenJson() noexcept = default;
  // Any JSON value.
  explicit FrozenJson(const Json& value);
  FrozenJson& operator=(const Json& value) { return *this = FrozenJson(value); }

  [[nodiscard]] View root() const noexcept;
  [[nodiscard]] Json to_json() const { return root().to_json(); }
  // Shorthands on the root.
  [[nodiscard]] bool is_object() const noexcept { return root().is_object(); }
  [[nodiscard]] bool empty() const noexcept { return root().size() == 0; }
  [[nodiscard]] std::optional<View> find(MemberName name) const noexcept { return root().find(name); }
  [[nodiscard]] bool contains(MemberName name) const noexcept { return find(name).has_value(); }
  // Bytes of the packed value, for memory accounting (a buffer holds a few more).
  [[nodiscard]] std::size_t byte_size() const noexcept { return bytes_.size(); }

  // The same members in the same order: the packed form of a value is unique.
  bool operator==(const FrozenJson& other) const noexcept { return root_bytes() == other.root_bytes(); }

 private:
  friend class FrozenJsonBuilder;
  explicit FrozenJson(SharedText bytes) noexcept : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::string_view root_bytes() const noexcept;

  SharedText bytes_;  // empty: the empty object
};

// Builds a FrozenJson in order: scalars, objects (a name before each member)
// and arrays, nested freely. Misuse (a value without a name inside an
// object, unbalanced ends) is a programming error and asserted. Building
// writes into a buffer the thread keeps for the next builder, so that a
// value costs one allocation, its own.
class FrozenJsonBuilder {
 public:
  // Room for about this many bytes, where the buffer has less.
  explicit FrozenJsonBuilder(std::size_t expected_bytes = 256);
  ~FrozenJsonBuilder();
  FrozenJsonBuilder(const FrozenJsonBuilder&) = delete;
  FrozenJsonBuilder& operator=(const FrozenJsonBuilder&) = delete;

  FrozenJsonBuilder& begin_object();
  FrozenJsonBuilder& end_object();
  FrozenJsonBuilder& begin_array();
  FrozenJsonBuilder& end_array();
  // The name of the next member of the enclosing object.
  FrozenJsonBuilder& name(MemberName member_name);

  FrozenJsonBuilder& null();
  FrozenJsonBuilder& value(bool flag);
  FrozenJsonBuilder& value(std::int64_t number);
  FrozenJsonBuilder& value(int number) { return value(static_cast<std::int64_t>(number)); }
  FrozenJsonBuilder& value(std::uint64_t number);
  FrozenJsonBuilder& value(double number);
  FrozenJsonBuilder& value(std::string_view text);
  FrozenJsonBuilder& value(const char* text) { return value(std::string_view(text)); }
  FrozenJsonBuilder& value(const std::string& text) { return value(std::string_view(text)); }
  FrozenJsonBuilder& value(const SharedText& text) { return value(text.view()); }
  FrozenJsonBuilder& value(const Json& tree);
  FrozenJsonBuilder& value(const FrozenJson& frozen);

  // name(member_name) and value(v) in one call.
  template <typename T>
  FrozenJsonBuilder& member(MemberName member_name, const T& v) {
    name(member_name);
    return value(v);
  }

  // The value built so far, once every container is closed; valid until the
  // builder changes. For reading a value without keeping it.
  [[nodiscard]] FrozenJson::View view() const noexcept;

  // The value built; the builder is spent.
  [[nodiscard]] FrozenJson finish() &&;

 private:
  struct Open {
    std::uint32_t offset;  // of the container's first byte
    std::uint32_t count;   // members or elements so far
  };
  void begin_container(char tag);
  void end_container(char tag);
  void count_element() noexcept;
  void append_varint(std::uint64_t value);
  void append_fixed(const void* raw, std::size_t size);

  [[nodiscard]] Open& innermost() noexcept;

  std::string* bytes_;        // the thread's buffer, or own_ while another builder has it
  std::string own_;           // used only then
  Open shallow_[8]{};         // the containers still open, outermost first...
  std::vector<Open> deeper_;  // ...and those nested deeper than that (rare)
  std::uint32_t depth_ = 0;   // containers open
  bool borrowed_ = false;     // holds the thread's buffer
};

// The writer's forms, straight from the buffer (see dump_json of a Json).
[[nodiscard]] std::string dump_json(const FrozenJson& value, JsonStyle style = JSON_ONE_LINE);
// The same, appended to `out`: for output written piece by piece into one buffer.
void append_json(std::string& out, FrozenJson::View value, JsonStyle style = JSON_ONE_LINE);

// --- inline definitions ----------------------------------------------------

inline FrozenJson::Kind FrozenJson::View::kind() const noexcept {
  using namespace frozen_json_detail;
  static constexpr Kind KINDS[] = {Kind::Null, Kind::False,  Kind::True,   Kind::Integer, Kind::Unsigned,
                                   Kind::Real, Kind::String, Kind::String, Kind::Object,  Kind::Array};
  const auto tag = static_cast<unsigned char>(*at_);
  return tag < std::size(KINDS) ? KINDS[tag] : Kind::Null;
}

inline const char* FrozenJson::View::end() const noexcept {
  using namespace frozen_json_detail;
  const char* at = at_ + 1;
  switch (*at_) {
    case TagInteger:
      read_varint(at);
      return at;
    case TagUnsigned:
    case TagReal:
      return at + 8;
    case TagString: {
      const auto length = static_cast<std::size_t>(read_varint(at));
      return at + length;
    }
    case TagWord:
      return at + 1;
    case TagObject:
    case TagArray: {
      read_varint(at);
      const auto length = static_cast<std::size_t>(read_varint(at));
      return at + length;
    }
    default:
      return at;
  }
}

inline const char* FrozenJson::View::body(std::uint32_t& count) const noexcept {
  const char* at = at_ + 1;
  count = static_cast<std::uint32_t>(frozen_json_detail::read_varint(at));
  frozen_json_detail::read_varint(at);
  return at;
}

inline std::optional<std::string_view> FrozenJson::View::string() const noexcept {
  using namespace frozen_json_detail;
  const char* at = at_ + 1;
  if (*at_ == TagWord) {
    return WORDS[static_cast<unsigned char>(*at)];
  }
  if (*at_ != TagString) {
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(read_varint(at));
  return std::string_view(at, length);
}

inline std::optional<std::int64_t> FrozenJson::View::integer() const noexcept {
  if (*at_ == frozen_json_detail::TagInteger) {
    const char* at = at_ + 1;
    const std::uint64_t zigzag = frozen_json_detail::read_varint(at);
    return static_cast<std::int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
  }
  return std::nullopt;  // an unsigned value is always beyond int64
}

inline std::optional<std::uint64_t> FrozenJson::View::unsigned_integer() const noexcept {
  if (*at_ == frozen_json_detail::TagUnsigned) {
    return frozen_json_detail::read_fixed<std::uint64_t>(at_ + 1);
  }
  return std::nullopt;
}

inline std::optional<double> FrozenJson::View::real() const noexcept {
  if (*at_ == frozen_json_detail::TagReal) {
    return frozen_json_detail::read_fixed<double>(at_ + 1);
  }
  return std::nullopt;
}

inline std::size_t FrozenJson::View::size() const noexcept {
  if (*at_ != frozen_json_detail::TagObject && *at_ != frozen_json_detail::TagArray) {
    return 0;
  }
  std::uint32_t count = 0;
  static_cast<void>(body(count));
  return count;
}

inline std::optional<FrozenJson::View> FrozenJson::View::find(MemberName name) const noexcept {
  using namespace frozen_json_detail;
  if (*at_ != TagObject) {
    return std::nullopt;
  }
  std::uint32_t count = 0;
  const char* at = body(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A name that is a word is always held as its index, never spelled out.
    const auto first = static_cast<unsigned char>(*at);
    bool same = false;
    if (first != NAME_INLINE) {
      ++at;
      same = first == name.word();
    } else {
      const std::string_view spelled = read_name(at);
      same = name.word() == NO_WORD && spelled == name.text();
    }
    const View member(at);
    if (same) {
      return member;
    }
    at = member.end();
  }
  return std::nullopt;
}

inline std::string_view FrozenJson::root_bytes() const noexcept {
  static constexpr char EMPTY_OBJECT[] = {frozen_json_detail::TagObject, 0, 0};
  return bytes_.empty() ? std::string_view(EMPTY_OBJECT, sizeof EMPTY_OBJECT) : bytes_.view();
}

inline FrozenJson::View FrozenJson::root() const noexcept {
  return View(root_bytes().data());
}

// --- template definitions --------------------------------------------------

template <typename Visit>
void FrozenJson::View::for_each_member(Visit&& visit) const {
  if (kind() != Kind::Object) {
    return;
  }
  std::uint32_t count = 0;
  const char* at = body(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto first = static_cast<unsigned char>(*at);
    const unsigned char word = first == frozen_json_detail::NAME_INLINE ? frozen_json_detail::NO_WORD : first;
    const std::string_view member_name = frozen_json_detail::read_name(at);
    const View member(at);
    if constexpr (std::is_invocable_v<Visit, std::string_view, View, unsigned char>) {
      visit(member_name, member, word);
    } else {
      visit(member_name, member);
    }
    at = member.end();
  }
}

template <typename Visit>
void FrozenJson::View::for_each_element(Visit&& visit) const {
  if (kind() != Kind::Array) {
    return;
  }
  std::uint32_t count = 0;
  const char* at = body(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const View element(at);
    visit(element);
    at = element.end();
  }
}

}  // namespace brisvane
