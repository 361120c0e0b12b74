#include "links/vmess_json.h"

#include "core/json.h"
#include "core/text.h"
#include "links/field_text.h"

namespace brisvane::parsers {

namespace {

constexpr std::array<std::string_view, static_cast<std::size_t>(VmessField::Count)> FIELD_NAMES = {
    "add", "port", "id", "aid", "scy", "net", "host", "path", "tls", "sni", "alpn", "fp", "ps",
};

// Every member of every vmess link comes through here; names differ in
// length or first letter nearly always, which settles them without memcmp.
std::optional<VmessField> field_named(std::string_view name) {
  if (name.empty() || name.size() > 4) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    const std::string_view candidate = FIELD_NAMES[i];
    if (candidate.size() == name.size() && candidate.front() == name.front() && candidate == name) {
      return static_cast<VmessField>(i);
    }
  }
  return std::nullopt;
}

// Collects the top-level members named in FIELD_NAMES while the parser
// streams the text. A wanted member whose value is a list or an object asks
// for the document instead (its text is the printed container), which is
// rare enough not to matter.
class FieldCollector {
 public:
  bool null() {
    return scalar([] { return std::optional<std::string>(); });
  }
  bool boolean(bool value) {
    return scalar([value] { return std::optional<std::string>(value ? "True" : "False"); });
  }
  bool number_integer(Json::number_integer_t value) {
    return scalar([value] { return std::optional<std::string>(std::to_string(value)); });
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar([value] { return std::optional<std::string>(std::to_string(value)); });
  }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return scalar([value] { return std::optional<std::string>(text::format_real(value)); });
  }
  // Copied, not moved: the parser reuses the buffer for the next token.
  bool string(Json::string_t& value) {
    return scalar([&value] { return std::optional<std::string>(value); });
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open_container(true); }
  bool start_array(std::size_t) { return open_container(false); }
  bool end_object() { return close_container(); }
  bool end_array() { return close_container(); }
  bool key(Json::string_t& name) {
    if (open_ > MAX_JSON_DEPTH) {
      return false;
    }
    if (open_ == 1) {
      current_ = field_named(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  [[nodiscard]] bool top_is_object() const { return top_is_object_; }
  [[nodiscard]] bool needs_document() const { return needs_document_; }
  [[nodiscard]] VmessFields& fields() { return fields_; }

 private:
  template <typename MakeText>
  bool scalar(MakeText make_text) {
    if (open_ > MAX_JSON_DEPTH) {
      return false;
    }
    if (open_ == 1 && current_) {
      fields_.set(*current_, make_text());
    }
    return true;
  }

  bool open_container(bool object) {
    // The limit parse_json applies, counted the same way: the containers
    // already open when a value starts.
    if (open_ > MAX_JSON_DEPTH) {
      return false;
    }
    if (open_ == 0) {
      top_is_object_ = object;
    } else if (open_ == 1 && current_) {
      needs_document_ = true;
    }
    ++open_;
    return true;
  }

  bool close_container() {
    --open_;
    return true;
  }

  int open_ = 0;
  bool top_is_object_ = false;
  bool needs_document_ = false;
  std::optional<VmessField> current_;
  VmessFields fields_;
};

// Reads the common shape directly: one object whose members are strings,
// integers, booleans or null. Anything else (a nested container, a real, an
// unusual escape, invalid JSON) is left to the general parser, so this never
// decides a case differently from it; it only makes the usual one cheap.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) {}

  // False when the text is not of the flat shape; `fields` is then partly
  // filled and must be discarded.
  bool read(VmessFields& fields) {
    skip_blanks();
    if (!take('{')) {
      return false;
    }
    skip_blanks();
    if (take('}')) {
      return at_end();
    }
    std::string name_storage;
    Value value;
    while (true) {
      std::string_view name;
      bool name_made = false;
      if (!take('"') || !read_string(name, name_storage, name_made)) {
        return false;
      }
      skip_blanks();
      if (!take(':')) {
        return false;
      }
      skip_blanks();
      if (!read_value(value)) {
        return false;
      }
      if (const std::optional<VmessField> field = field_named(name)) {
        if (!value.present) {
          fields.set(*field, std::nullopt);
        } else if (value.made) {
          fields.set(*field, std::move(value.storage));
        } else {
          fields.set_view(*field, value.text);
        }
      }
      skip_blanks();
      if (take('}')) {
        return at_end();
      }
      if (!take(',')) {
        return false;
      }
      skip_blanks();
    }
  }

 private:
  bool at_end() {
    skip_blanks();
    return pos_ == text_.size();
  }

  void skip_blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // A member's value: absent for null, else its text, which views the JSON
  // text or, when it had to be made, `storage`.
  struct Value {
    bool present = false;
    bool made = false;  // `text` is `storage`
    std::string_view text;
    std::string storage;
  };

  bool read_value(Value& value) {
    if (pos_ >= text_.size()) {
      return false;
    }
    value.present = true;
    value.made = false;
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return read_string(value.text, value.storage, value.made);
    }
    if (take_word("true")) {
      value.text = "True";
      return true;
    }
    if (take_word("false")) {
      value.text = "False";
      return true;
    }
    if (take_word("null")) {
      value.present = false;
      return true;
    }
    return read_integer(value);
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, which any 64-bit integer holds;
  // reals and longer numbers go to the general parser.
  bool read_integer(Value& value) {
    const std::size_t start = pos_;
    take('-');
    const std::size_t digits_start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
    }
    const std::size_t digits = pos_ - digits_start;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[digits_start] == '0')) {
      return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    const std::optional<std::int64_t> number = text::parse_int(text_.substr(start, pos_ - start));
    if (!number) {
      return false;
    }
    value.storage = std::to_string(*number);  // "-0" reads as 0
    value.text = value.storage;
    value.made = true;
    return true;
  }

  bool read_hex4(char32_t& out) {
    if (pos_ + 4 > text_.size()) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = text::hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
      if (digit < 0) {
        return false;
      }
      out = (out << 4) | static_cast<char32_t>(digit);
    }
    pos_ += 4;
    return true;
  }

  // The rest of a string after its opening quote, as `text`: a view of the
  // JSON text when it holds no escape (nearly always), else decoded into
  // `out`. The text is valid UTF-8 already; control characters and lone
  // surrogates are refused.
  bool read_string(std::string_view& text, std::string& out, bool& made) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '"') {
      text = text_.substr(start, pos_ - start);
      made = false;
      ++pos_;
      return true;
    }
    pos_ = start;
    if (!decode_string(out)) {
      return false;
    }
    text = out;
    made = true;
    return true;
  }

  bool decode_string(std::string& out) {
    out.clear();
    while (pos_ < text_.size()) {
      const std::size_t run = pos_;
      while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
             static_cast<unsigned char>(text_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) {
        return false;
      }
      if (text_[pos_++] == '"') {
        return true;
      }
      if (pos_ >= text_.size()) {
        return false;
      }
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t unit = 0;
          if (!read_hex4(unit)) {
            return false;
          }
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (!take('\\') || !take('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view vmess_field_name(VmessField field) {
  return FIELD_NAMES[static_cast<std::size_t>(field)];
}

std::variant<VmessFields, Unreadable> read_vmess_json(std::string_view text) {
  if (VmessFields fields; FlatReader(text).read(fields)) {
    return fields;
  }
  FieldCollector collector;
  if (!Json::sax_parse(text.begin(), text.end(), &collector)) {
    return Unreadable{"неверный JSON"};
  }
  if (!collector.top_is_object()) {
    return Unreadable{"JSON не объект"};
  }
  if (!collector.needs_document()) {
    return std::move(collector.fields());
  }
  const std::optional<Json> document = parse_json(text);
  if (!document || !document->is_object()) {
    return Unreadable{"неверный JSON"};
  }
  VmessFields fields;
  for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (const auto it = document->find(FIELD_NAMES[i]); it != document->end()) {
      fields.set(static_cast<VmessField>(i), field_text(*it));
    }
  }
  return fields;
}

}  // namespace brisvane::parsers
