#pragma once
// An immutable JSON value kept in one buffer. A scan holds every node of
// every downloaded list at once (hundreds of thousands), and a tree of small
// allocations per outbound costs several times the link it came from and
// most of the reader's time; one buffer per value costs about the size of its
// text. Read it in place through View, write it with dump_json, and turn it
// into a Json tree where a caller needs to change or insert it.
//
// Equality is equality of the buffers: the same members in the same order.
// A FrozenJson is a plain value, safe to read from several threads at once.

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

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
  // FrozenJson lives and is not assigned.
  class View {
   public:
    // A null value.
    View() noexcept : at_(NULL_BYTE) {}
    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(*at_); }
    [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::Object; }
    [[nodiscard]] bool is_true() const noexcept { return kind() == Kind::True; }
    // The value when it is of that kind; no value otherwise.
    [[nodiscard]] std::optional<std::string_view> string() const noexcept;
    [[nodiscard]] std::optional<std::int64_t> integer() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> unsigned_integer() const noexcept;
    [[nodiscard]] std::optional<double> real() const noexcept;
    // Members of an object or elements of an array; 0 for anything else.
    [[nodiscard]] std::size_t size() const noexcept;
    // A member of an object by name.
    [[nodiscard]] std::optional<View> find(std::string_view name) const noexcept;

    // Visits members (name, value) or elements (value) in order.
    template <typename Visit>
    void for_each_member(Visit&& visit) const;
    template <typename Visit>
    void for_each_element(Visit&& visit) const;

    [[nodiscard]] Json to_json() const;

   private:
    friend class FrozenJson;
    static constexpr const char* NULL_BYTE = "z";
    explicit View(const char* at) : at_(at) {}
    // The bytes of the next value after this one.
    [[nodiscard]] const char* end() const noexcept;
    [[nodiscard]] const char* body() const noexcept { return at_ + 9; }

    const char* at_;
  };

  // An empty object.
  FrozenJson();
  // Any JSON value.
  explicit FrozenJson(const Json& value);
  FrozenJson& operator=(const Json& value) { return *this = FrozenJson(value); }

  [[nodiscard]] View root() const noexcept { return View(bytes_.data()); }
  [[nodiscard]] Json to_json() const { return root().to_json(); }
  // Shorthands on the root.
  [[nodiscard]] bool is_object() const noexcept { return root().is_object(); }
  [[nodiscard]] bool empty() const noexcept { return root().size() == 0; }
  [[nodiscard]] std::optional<View> find(std::string_view name) const noexcept { return root().find(name); }
  [[nodiscard]] bool contains(std::string_view name) const noexcept { return find(name).has_value(); }
  // Bytes held, for memory accounting.
  [[nodiscard]] std::size_t byte_size() const noexcept { return bytes_.size(); }

  bool operator==(const FrozenJson&) const = default;

 private:
  friend class FrozenJsonBuilder;
  explicit FrozenJson(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string bytes_;
};

// Builds a FrozenJson in order: scalars, objects (a name before each member)
// and arrays, nested freely. Misuse (a value without a name inside an
// object, unbalanced ends) is a programming error and asserted.
class FrozenJsonBuilder {
 public:
  // Room for about this many bytes, so that building allocates once.
  explicit FrozenJsonBuilder(std::size_t expected_bytes = 256);

  FrozenJsonBuilder& begin_object();
  FrozenJsonBuilder& end_object();
  FrozenJsonBuilder& begin_array();
  FrozenJsonBuilder& end_array();
  // The name of the next member of the enclosing object.
  FrozenJsonBuilder& name(std::string_view member_name);

  FrozenJsonBuilder& null();
  FrozenJsonBuilder& value(bool flag);
  FrozenJsonBuilder& value(std::int64_t number);
  FrozenJsonBuilder& value(int number) { return value(static_cast<std::int64_t>(number)); }
  FrozenJsonBuilder& value(std::uint64_t number);
  FrozenJsonBuilder& value(double number);
  FrozenJsonBuilder& value(std::string_view text);
  FrozenJsonBuilder& value(const char* text) { return value(std::string_view(text)); }
  FrozenJsonBuilder& value(const std::string& text) { return value(std::string_view(text)); }
  FrozenJsonBuilder& value(const Json& tree);
  FrozenJsonBuilder& value(const FrozenJson& frozen);

  // name(member_name) and value(v) in one call.
  template <typename T>
  FrozenJsonBuilder& member(std::string_view member_name, const T& v) {
    name(member_name);
    return value(v);
  }

  // The value built; the builder is spent.
  [[nodiscard]] FrozenJson finish() &&;

 private:
  void begin_container(FrozenJson::Kind kind);
  void end_container(FrozenJson::Kind kind);
  void count_element();
  void append_u32(std::uint32_t value);
  void append_bytes(std::string_view bytes);

  std::string bytes_;
  // Offsets of the containers still open, innermost last; a few levels only.
  std::string open_;  // packed uint32 offsets
};

// The writer's forms, straight from the buffer (see dump_json of a Json).
[[nodiscard]] std::string dump_json(const FrozenJson& value, JsonStyle style = JSON_ONE_LINE);

// --- template definitions --------------------------------------------------

namespace frozen_json_detail {
std::uint32_t read_u32(const char* at) noexcept;
}  // namespace frozen_json_detail

template <typename Visit>
void FrozenJson::View::for_each_member(Visit&& visit) const {
  if (kind() != Kind::Object) {
    return;
  }
  const std::uint32_t count = frozen_json_detail::read_u32(at_ + 1);
  const char* at = body();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = frozen_json_detail::read_u32(at);
    const std::string_view member_name(at + 4, length);
    const View member(at + 4 + length);
    visit(member_name, member);
    at = member.end();
  }
}

template <typename Visit>
void FrozenJson::View::for_each_element(Visit&& visit) const {
  if (kind() != Kind::Array) {
    return;
  }
  const std::uint32_t count = frozen_json_detail::read_u32(at_ + 1);
  const char* at = body();
  for (std::uint32_t i = 0; i < count; ++i) {
    const View element(at);
    visit(element);
    at = element.end();
  }
}

}  // namespace brisvane
