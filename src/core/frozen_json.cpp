/*
 * Packs JSON values into single shared buffers and turns them back into trees. A builder appends
 * tagged bytes to a buffer borrowed from its thread, leaves a small header at the start of each
 * container and fills it in when the container closes. finish() then copies the bytes into a
 * SharedText, whose copies count their holders. Since equality compares the packed bytes, each
 * write must choose the same form for the same value.
 */
#include "core/frozen_json.h"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace brisvane {

// --- SharedText ------------------------------------------------------------

SharedText::SharedText(std::string_view text) {
  // head_ stays null, which is the one form of an empty text that empty() recognises.
  if (text.empty()) {
    return;
  }
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("SharedText: text too long");
  }
  // Header and text share one allocation, with the text right behind Head, where bytes() looks for
  // it. The count starts at 1 for this holder, and no terminating zero is stored.
  void* memory = ::operator new(sizeof(Head) + text.size());
  head_ = new (memory) Head{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(static_cast<char*>(memory) + sizeof(Head), text.data(), text.size());
}

SharedText::SharedText(const SharedText& other) noexcept : head_(other.head_) {
  // Relaxed order is enough: `other` already holds the buffer, so the count cannot reach zero
  // meanwhile.
  if (head_ != nullptr) {
    head_->holders.fetch_add(1, std::memory_order_relaxed);
  }
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
  if (this == &other) {
    return *this;
  }
  if (head_ != other.head_) {
    if (other.head_ != nullptr) {
      other.head_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    release();
    head_ = other.head_;
  }
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  // Without this test a self-move would release the buffer and leave the text empty.
  if (this != &other) {
    release();
    head_ = std::exchange(other.head_, nullptr);
  }
  return *this;
}

void SharedText::release() noexcept {
  // The holder that takes the count from 1 to 0 frees the buffer. The acquire-release order makes
  // the other holders' earlier use of it complete before that.
  if (head_ != nullptr && head_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    head_->~Head();
    ::operator delete(head_);
  }
  head_ = nullptr;
}

// --- the packed form ---------------------------------------------------------
//
// One value after another; lengths and counts are LEB128 varints:
//   null, false, true      tag
//   integer                tag + zigzag varint
//   unsigned (> int64)     tag + 8 bytes, little-endian
//   real                   tag + 8 bytes
//   string                 tag + length + bytes
//   word                   tag + index into WORDS (a common text of outbounds)
//   object, array          tag + count + body length + body,
//                          an object's member being its name and its value.
// A name is an index into WORDS, or NAME_INLINE + length + bytes.
// The form lives only in memory; nothing stores it, so WORDS may change freely.

namespace {

using namespace frozen_json_detail;

// A duplicate would fill a slot of WORD_TABLE that is never returned, since word_index stops at
// the first equal entry.
constexpr bool words_are_unique() {
  for (std::size_t i = 0; i < WORD_COUNT; ++i) {
    for (std::size_t j = i + 1; j < WORD_COUNT; ++j) {
      if (WORDS[i] == WORDS[j]) {
        return false;
      }
    }
  }
  return true;
}
static_assert(words_are_unique());

// View::is_word promises that a writer has nothing to escape in a word.
constexpr bool words_are_plain() {
  for (std::string_view word : WORDS) {
    for (const char c : word) {
      // Bytes above 0x7F fail too: as a signed char they are below 0x20, as an unsigned one above
      // 0x7E.
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
        return false;
      }
    }
  }
  return true;
}
static_assert(words_are_plain());

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. The caller provides the room, at most 10 bytes for 64 bits.
std::size_t write_varint(char* out, std::uint64_t value) noexcept {
  std::size_t length = 0;
  while (value >= 0x80) {
    out[length++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[length++] = static_cast<char>(value);
  return length;
}

}  // namespace

// --- reading -----------------------------------------------------------------

Json FrozenJson::View::to_json() const {
  // Each dereference below relies on the kind just matched. Containers recurse, so nesting depth
  // costs call stack.
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::True:
      return true;
    case Kind::False:
      return false;
    case Kind::Integer:
      return *integer();
    case Kind::Unsigned:
      return *unsigned_integer();
    case Kind::Real:
      return *real();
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

FrozenJson::FrozenJson(const Json& value) {
  FrozenJsonBuilder builder(128);
  builder.value(value);
  *this = std::move(builder).finish();
}

// --- building ------------------------------------------------------------------

namespace {

// Each thread's building buffer: grown to the largest value built, so that
// building allocates nothing but the value. A rare huge value does not keep
// its room for the life of the thread.
constexpr std::size_t KEPT_BUFFER_BYTES = std::size_t{64} * 1024;

// One exists per thread, so `busy` needs no lock; it is set while a live builder writes into
// `bytes`.
struct ThreadBuffer {
  std::string bytes;
  bool busy = false;
};

ThreadBuffer& thread_buffer() {
  thread_local ThreadBuffer buffer;
  return buffer;
}

}  // namespace

// A second builder alive on the same thread finds the buffer busy and writes to own_ instead. A
// builder must be destroyed on the thread that made it, because the destructor looks the buffer up
// by the current thread.
FrozenJsonBuilder::FrozenJsonBuilder(std::size_t expected_bytes) : bytes_(&own_) {
  ThreadBuffer& shared = thread_buffer();
  if (!shared.busy) {
    shared.busy = true;
    borrowed_ = true;
    bytes_ = &shared.bytes;
    bytes_->clear();
  }
  if (bytes_->capacity() < expected_bytes) {
    bytes_->reserve(expected_bytes);
  }
}

FrozenJsonBuilder::~FrozenJsonBuilder() {
  if (borrowed_) {
    ThreadBuffer& shared = thread_buffer();
    if (shared.bytes.capacity() > KEPT_BUFFER_BYTES) {
      // Swapping with a fresh string gives the memory back; clear() would keep the capacity.
      std::string().swap(shared.bytes);
    }
    shared.busy = false;
  }
}

FrozenJsonBuilder::Open& FrozenJsonBuilder::innermost() noexcept {
  assert(depth_ > 0);
  // Depths 1 to 8 live in shallow_[0] to shallow_[7]; from depth 9 on the innermost is the last of
  // deeper_.
  return depth_ <= std::size(shallow_) ? shallow_[depth_ - 1] : deeper_.back();
}

void FrozenJsonBuilder::append_varint(std::uint64_t value) {
  char raw[10];
  bytes_->append(raw, write_varint(raw, value));
}

void FrozenJsonBuilder::append_fixed(const void* raw, std::size_t size) {
  bytes_->append(static_cast<const char*>(raw), size);
}

void FrozenJsonBuilder::count_element() noexcept {
  // Object members are counted by name(); array elements here.
  if (depth_ > 0) {
    Open& open = innermost();
    // The container's kind is read back from its tag byte in the buffer, so Open need not store
    // it.
    if ((*bytes_)[open.offset] == TagArray) {
      ++open.count;
    }
  }
}

void FrozenJsonBuilder::begin_container(char tag) {
  // Counted before the new container is opened, so that it adds to its parent and not to itself.
  count_element();
  // An offset rather than a pointer, because the buffer may move as it grows.
  const Open open{static_cast<std::uint32_t>(bytes_->size()), 0};
  if (depth_ < std::size(shallow_)) {
    shallow_[depth_] = open;
  } else {
    deeper_.push_back(open);
  }
  ++depth_;
  // The count and the body length take a byte each until the end says more.
  const char header[3] = {tag, 0, 0};
  bytes_->append(header, sizeof header);
}

void FrozenJsonBuilder::end_container([[maybe_unused]] char tag) {
  // A copy, since pop_back() below would destroy the entry a reference points to.
  const Open open = innermost();
  assert((*bytes_)[open.offset] == tag);
  if (depth_ > std::size(shallow_)) {
    deeper_.pop_back();
  }
  --depth_;
  const std::size_t body_start = open.offset + 3;
  const std::size_t body_length = bytes_->size() - body_start;
  char header[20];
  std::size_t header_length = write_varint(header, open.count);
  header_length += write_varint(header + header_length, body_length);
  // An array of three small integers has a 6-byte body, so its count and length fit the two
  // reserved bytes. One of 200 nulls needs two bytes for each, so the body moves up by 2.
  // Containers still open start earlier, so their offsets stay right, and their lengths are
  // measured only when they close.
  if (header_length > 2) {
    bytes_->insert(body_start, header_length - 2, '\0');
  }
  std::memcpy(bytes_->data() + open.offset + 1, header, header_length);
}

FrozenJsonBuilder& FrozenJsonBuilder::begin_object() {
  begin_container(TagObject);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::end_object() {
  end_container(TagObject);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::begin_array() {
  begin_container(TagArray);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::end_array() {
  end_container(TagArray);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::name(MemberName member_name) {
  Open& open = innermost();
  assert((*bytes_)[open.offset] == TagObject);
  ++open.count;
  // A word's index is below NAME_INLINE, so the first byte alone tells a reader which form
  // follows.
  if (member_name.word() != NO_WORD) {
    bytes_->push_back(static_cast<char>(member_name.word()));
  } else {
    bytes_->push_back(static_cast<char>(NAME_INLINE));
    append_varint(member_name.text().size());
    bytes_->append(member_name.text());
  }
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::null() {
  count_element();
  bytes_->push_back(TagNull);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(bool flag) {
  count_element();
  bytes_->push_back(flag ? TagTrue : TagFalse);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(std::int64_t number) {
  count_element();
  bytes_->push_back(TagInteger);
  const auto bits = static_cast<std::uint64_t>(number);
  // Zigzag keeps small negative numbers short: 3 becomes 6 and -3 becomes 5, one byte each.
  // Shifting the unsigned copy avoids signed overflow.
  append_varint((bits << 1) ^ (number < 0 ? ~std::uint64_t{0} : 0));
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(std::uint64_t number) {
  // One kind per integer value: files parse non-negative numbers as unsigned,
  // the reader writes signed, and equality compares bytes.
  if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // Returns before count_element(), as the signed overload counts the value itself; doing both
    // would count it twice.
    return value(static_cast<std::int64_t>(number));
  }
  count_element();
  bytes_->push_back(TagUnsigned);
  append_fixed(&number, sizeof number);
  return *this;
}

// The bits are kept exactly, so for equality 1.0 differs from the integer 1, and 0.0 from -0.0.
FrozenJsonBuilder& FrozenJsonBuilder::value(double number) {
  count_element();
  bytes_->push_back(TagReal);
  append_fixed(&number, sizeof number);
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(std::string_view text) {
  count_element();
  // "tls" is word 12 and takes two bytes, 7 and 12; "abcd" is no word and takes six. An empty text
  // is no word either and becomes a tag with length 0.
  const unsigned char word = word_index(text);
  if (word != NO_WORD) {
    const char packed[2] = {TagWord, static_cast<char>(word)};
    bytes_->append(packed, sizeof packed);
  } else {
    bytes_->push_back(TagString);
    append_varint(text.size());
    bytes_->append(text);
  }
  return *this;
}

FrozenJsonBuilder& FrozenJsonBuilder::value(const Json& tree) {
  switch (tree.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [member_name, member] : tree.items()) {
        name(MemberName(member_name));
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
    // Takes null and also the library's binary and discarded values, which have no packed form.
    default:
      return null();
  }
}

FrozenJsonBuilder& FrozenJsonBuilder::value(const FrozenJson& frozen) {
  count_element();
  // Packed bytes hold lengths but no positions, so a finished value can be copied in whole at any
  // depth. A default FrozenJson adds the three bytes of an empty object.
  bytes_->append(frozen.root_bytes());
  return *this;
}

FrozenJson::View FrozenJsonBuilder::view() const noexcept {
  assert(depth_ == 0 && !bytes_->empty());
  // Nothing is copied: the view must not outlive this builder, since the next one clears the
  // thread's buffer.
  return FrozenJson::View(bytes_->data());
}

FrozenJson FrozenJsonBuilder::finish() && {
  assert(depth_ == 0 && !bytes_->empty());
  // Copies just the bytes in use and leaves the spare capacity to the thread. SharedText throws
  // std::length_error when the size does not fit 32 bits.
  return FrozenJson(SharedText(*bytes_));
}

}  // namespace brisvane
