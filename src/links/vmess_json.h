#pragma once
// The JSON object inside a vmess link, reduced to the fields the reader uses,
// each as its text (field_text). Most payloads are flat objects of strings
// and numbers, so they are read in one pass without building a document.

#include "links/share_link_url.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisvane::parsers {

enum class VmessField { Add, Port, Id, Aid, Scy, Net, Host, Path, Tls, Sni, Alpn, Fp, Ps, Count };

class VmessFields {
 public:
  // The field's text; "" when it is missing or null.
  [[nodiscard]] std::string_view get(VmessField field) const {
    const Value& value = values_[static_cast<std::size_t>(field)];
    return value.owned ? std::string_view(*value.owned) : value.view;
  }
  // Moves the text out (the field then reads as missing).
  [[nodiscard]] std::string take(VmessField field) {
    Value& value = values_[static_cast<std::size_t>(field)];
    std::string out = value.owned ? std::move(*value.owned) : std::string(value.view);
    value.owned.reset();
    value.view = {};
    return out;
  }
  void set(VmessField field, std::optional<std::string> value) {
    Value& slot = values_[static_cast<std::size_t>(field)];
    slot.owned = std::move(value);
    slot.view = {};
  }
  // A text that needed no decoding, as a view of the JSON text: that text
  // must outlive the fields.
  void set_view(VmessField field, std::string_view text) {
    Value& slot = values_[static_cast<std::size_t>(field)];
    slot.owned.reset();
    slot.view = text;
  }

 private:
  struct Value {
    std::string_view view;
    std::optional<std::string> owned;  // when set, the text; else `view`
  };
  std::array<Value, static_cast<std::size_t>(VmessField::Count)> values_;
};

// The member name of each field in the link's JSON ("add", "port", ...).
[[nodiscard]] std::string_view vmess_field_name(VmessField field);

// Reads UTF-8 JSON text that must hold an object; a member that occurs twice
// keeps its last value. The fields may view `text`, which must outlive them. Unreadable for invalid JSON (including
// nesting deeper than MAX_JSON_DEPTH, as parse_json refuses it) and for JSON that is not an object.
[[nodiscard]] std::variant<VmessFields, Unreadable> read_vmess_json(std::string_view text);

}  // namespace brisvane::parsers
