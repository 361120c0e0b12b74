#include "core/frozen_json.h"

#include <cassert>
#include <cstring>
#include <limits>

namespace brisvane {

// Layout, one value after another, little-endian:
//   null / true / false      kind byte
//   integer, unsigned, real  kind byte + 8 bytes
//   string                   kind byte + u32 length + bytes
//   object, array            kind byte + u32 count + u32 body length + body,
//                            an object's body being (u32 name length, name, value) per member.

namespace frozen_json_detail {

std::uint32_t read_u32(const char* at) noexcept {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace frozen_json_detail

namespace {

using frozen_json_detail::read_u32;
using Kind = FrozenJson::Kind;

template <typename T>
T read_scalar(const char* at) noexcept {
  T value{};
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

const char* FrozenJson::View::end() const noexcept {
  switch (kind()) {
    case Kind::Null:
    case Kind::True:
    case Kind::False:
      return at_ + 1;
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Real:
      return at_ + 9;
    case Kind::String:
      return at_ + 5 + read_u32(at_ + 1);
    case Kind::Object:
    case Kind::Array:
      return body() + read_u32(at_ + 5);
  }
  return at_ + 1;
}

std::optional<std::string_view> FrozenJson::View::string() const noexcept {
  if (kind() != Kind::String) {
    return std::nullopt;
  }
  return std::string_view(at_ + 5, read_u32(at_ + 1));
}

std::optional<std::int64_t> FrozenJson::View::integer() const noexcept {
  if (kind() == Kind::Integer) {
    return read_scalar<std::int64_t>(at_ + 1);
  }
  if (kind() == Kind::Unsigned) {
    const auto value = read_scalar<std::uint64_t>(at_ + 1);
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> FrozenJson::View::unsigned_integer() const noexcept {
  if (kind() == Kind::Unsigned) {
    return read_scalar<std::uint64_t>(at_ + 1);
  }
  return std::nullopt;
}

std::optional<double> FrozenJson::View::real() const noexcept {
  if (kind() == Kind::Real) {
    return read_scalar<double>(at_ + 1);
  }
  return std::nullopt;
}

std::size_t FrozenJson::View::size() const noexcept {
  return kind() == Kind::Object || kind() == Kind::Array ? read_u32(at_ + 1) : 0;
}

std::optional<FrozenJson::View> FrozenJson::View::find(std::string_view name) const noexcept {
  std::optional<View> found;
  for_each_member([&](std::string_view member_name, View member) {
    if (!found && member_name == name) {
      found = member;
    }
  });
  return found;
}

Json FrozenJson::View::to_json() const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::True:
      return true;
    case Kind::False:
      return false;
    case Kind::Integer:
      return read_scalar<std::int64_t>(at_ + 1);
    case Kind::Unsigned:
      return read_scalar<std::uint64_t>(at_ + 1);
    case Kind::Real:
      return read_scalar<double>(at_ + 1);
    case Kind::String:
      return std::string(*string());
    case Kind::Object: {
      Json object = Json::object();
      object.get_ref<Json::object_t&>().reserve(size());
      for_each_member([&](std::string_view name, View member) {
        object.get_ref<Json::object_t&>().emplace_back(std::string(name), member.to_json());
      });
      return object;
    }
    case Kind::Array: {
      Json array = Json::array();
      array.get_ref<Json::array_t&>().reserve(size());
      for_each_element([&](View element) { array.push_back(element.to_json()); });
      return array;
    }
  }
  return nullptr;
}

FrozenJson::FrozenJson() {
  FrozenJsonBuilder builder(9);
  builder.begin_object().end_object();
  *this = std::move(builder).finish();
}

FrozenJson::FrozenJson(const Json& value) {
  FrozenJsonBuilder builder(128);
  builder.value(value);
  *this = std::move(builder).finish();
}

FrozenJsonBuilder::FrozenJsonBuilder(std::size_t expected_bytes) {
  bytes_.reserve(expected_bytes);
}

void FrozenJsonBuilder::append_u32(std::uint32_t value) {
  char raw[4];
  std::memcpy(raw, &value, sizeof raw);
  bytes_.append(raw, sizeof raw);
}

void FrozenJsonBuilder::append_bytes(std::string_view bytes) {
  append_u32(static_cast<std::uint32_t>(bytes.size()));
  bytes_.append(bytes);
}

void FrozenJsonBuilder::count_element() {
  // Object members are counted by name(); array elements here.
  if (open_.empty()) {
    return;
  }
  const std::uint32_t offset = read_u32(open_.data() + open_.size() - 4);
  if (static_cast<Kind>(bytes_[offset]) == Kind::Array) {
    const std::uint32_t count = read_u32(bytes_.data() + offset + 1) + 1;
    std::memcpy(bytes_.data() + offset + 1, &count, sizeof count);
  }
}

void FrozenJsonBuilder::begin_container(Kind kind) {
  count_element();
  const auto offset = static_cast<std::uint32_t>(bytes_.size());
  bytes_ += static_cast<char>(kind);
  append_u32(0);
  append_u32(0);
  char raw[4];
  std::memcpy(raw, &offset, sizeof raw);
  open_.append(raw, sizeof raw);
}

void FrozenJsonBuilder::end_container([[maybe_unused]] Kind kind) {
  assert(!open_.empty());
  const std::uint32_t offset = read_u32(open_.data() + open_.size() - 4);
  assert(static_cast<Kind>(bytes_[offset]) == kind);
  open_.resize(open_.size() - 4);
  const auto body_bytes = static_cast<std::uint32_t>(bytes_.size() - offset - 9);
  std::memcpy(bytes_.data() + offset + 5, &body_bytes, sizeof body_bytes);
}

FrozenJsonBuilder& FrozenJsonBuilder::begin_object() {
  begin_container(Kind::Object);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::end_object() {
  end_container(Kind::Object);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::begin_array() {
  begin_container(Kind::Array);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::end_array() {
  end_container(Kind::Array);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::name(std::string_view member_name) {
  assert(!open_.empty());
  const std::uint32_t offset = read_u32(open_.data() + open_.size() - 4);
  assert(static_cast<Kind>(bytes_[offset]) == Kind::Object);
  const std::uint32_t count = read_u32(bytes_.data() + offset + 1) + 1;
  std::memcpy(bytes_.data() + offset + 1, &count, sizeof count);
  append_bytes(member_name);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::null() {
  count_element();
  bytes_ += static_cast<char>(Kind::Null);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(bool flag) {
  count_element();
  bytes_ += static_cast<char>(flag ? Kind::True : Kind::False);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(std::int64_t number) {
  count_element();
  bytes_ += static_cast<char>(Kind::Integer);
  char raw[8];
  std::memcpy(raw, &number, sizeof raw);
  bytes_.append(raw, sizeof raw);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(std::uint64_t number) {
  // One kind per integer value: files parse non-negative numbers as unsigned,
  // the reader writes signed, and equality compares bytes.
  if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return value(static_cast<std::int64_t>(number));
  }
  count_element();
  bytes_ += static_cast<char>(Kind::Unsigned);
  char raw[8];
  std::memcpy(raw, &number, sizeof raw);
  bytes_.append(raw, sizeof raw);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(double number) {
  count_element();
  bytes_ += static_cast<char>(Kind::Real);
  char raw[8];
  std::memcpy(raw, &number, sizeof raw);
  bytes_.append(raw, sizeof raw);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(std::string_view text) {
  count_element();
  bytes_ += static_cast<char>(Kind::String);
  append_bytes(text);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(const Json& tree) {
  switch (tree.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [member_name, member] : tree.items()) {
        name(member_name);
        value(member);
      }
      return end_object();
    case Json::value_t::array:
      begin_array();
      for (const Json& element : tree) {
        value(element);
      }
      return end_array();
    case Json::value_t::string:
      return value(std::string_view(tree.get_ref<const std::string&>()));
    case Json::value_t::boolean:
      return value(tree.get<bool>());
    case Json::value_t::number_integer:
      return value(tree.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return value(tree.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value(tree.get<double>());
    default:
      return null();
  }
}

FrozenJsonBuilder& FrozenJsonBuilder::value(const FrozenJson& frozen) {
  count_element();
  bytes_.append(frozen.bytes_);
  return *this;
}

FrozenJson FrozenJsonBuilder::finish() && {
  assert(open_.empty() && !bytes_.empty());
  // The builder may have reserved generously; the value keeps about what it
  // uses, without paying a copy for a few spare bytes.
  if (bytes_.capacity() > bytes_.size() + bytes_.size() / 8 + 16) {
    bytes_.shrink_to_fit();
  }
  return FrozenJson(std::move(bytes_));
}

}  // namespace brisvane
