#include "core/json.h"

#include "core/text.h"

#include <algorithm>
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

void write_string(std::string& out, std::string_view raw, bool escape_non_ascii) {
  // Records are valid UTF-8 by construction; this keeps a stray byte from
  // ever producing a file that no reader accepts.
  std::string repaired;
  if (!text::is_valid_utf8(raw)) {
    repaired = text::decode_utf8_lossy(raw);
    raw = repaired;
  }
  out += '"';
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      if (!escape_non_ascii) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      char32_t cp = c & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
      for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3Fu);
      }
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || (c == 0x7F && escape_non_ascii)) {
          append_u_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

class Writer {
 public:
  Writer(std::string& out, JsonStyle style) : out_(out), style_(style) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object:
        write_object(value, depth);
        break;
      case Json::value_t::array:
        write_array(value, depth);
        break;
      case Json::value_t::string:
        write_string(out_, value.get_ref<const std::string&>(), style_.escape_non_ascii);
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float: {
        const double real = value.get<double>();
        out_ += std::isfinite(real) ? text::format_real(real) : "null";
        break;
      }
      default:
        out_ += "null";
    }
  }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth * style_.indent), ' ');
  }

  void separator(int depth) {
    if (style_.indent < 0) {
      out_ += ", ";
    } else {
      out_ += ',';
      newline(depth);
    }
  }

  void write_object(const Json& object, int depth) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<Json::const_iterator> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
      members.push_back(it);
    }
    if (style_.sort_keys) {
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    out_ += '{';
    if (style_.indent >= 0) {
      newline(depth + 1);
    }
    bool first = true;
    for (const auto& member : members) {
      if (!first) {
        separator(depth + 1);
      }
      first = false;
      write_string(out_, member.key(), style_.escape_non_ascii);
      out_ += ": ";
      write(member.value(), depth + 1);
    }
    if (style_.indent >= 0) {
      newline(depth);
    }
    out_ += '}';
  }

  void write_array(const Json& array, int depth) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    if (style_.indent >= 0) {
      newline(depth + 1);
    }
    bool first = true;
    for (const auto& element : array) {
      if (!first) {
        separator(depth + 1);
      }
      first = false;
      write(element, depth + 1);
    }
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
  Writer(out, style).write(value, 0);
  return out;
}

std::optional<Json> parse_json(std::string_view text) {
  // A raw NUL is never valid JSON, and the library would stop reading at it.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  bool too_deep = false;
  const Json::parser_callback_t limit_depth = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > MAX_JSON_DEPTH) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace brisvane
