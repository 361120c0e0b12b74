#include "core/json.h"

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

bool needs_escape(unsigned char c, bool escape_non_ascii) {
  return c < 0x20 || c == '"' || c == '\\' || (escape_non_ascii && c >= 0x7F);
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
    // Copy the run of characters that stand as themselves in one go.
    std::size_t run = i;
    while (run < raw.size() && !needs_escape(static_cast<unsigned char>(raw[run]), escape_non_ascii)) {
      ++run;
    }
    out.append(raw, i, run - i);
    i = run;
    if (i >= raw.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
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
        append_u_escape(out, c);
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
    // Objects here are small; their members are ordered without allocating
    // for the usual sizes. Names within an object are unique, so any sort is stable.
    std::array<const Json::object_t::value_type*, 32> inline_members{};
    std::vector<const Json::object_t::value_type*> heap_members;
    const Json::object_t& map = object.get_ref<const Json::object_t&>();
    const Json::object_t::value_type** members = inline_members.data();
    if (map.size() > inline_members.size()) {
      heap_members.resize(map.size());
      members = heap_members.data();
    }
    std::size_t count = 0;
    for (const auto& member : map) {
      members[count++] = &member;
    }
    if (style_.sort_keys) {
      std::sort(members, members + count, [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    if (style_.indent >= 0) {
      newline(depth + 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        separator(depth + 1);
      }
      write_string(out_, members[i]->first, style_.escape_non_ascii);
      out_ += ": ";
      write(members[i]->second, depth + 1);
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
  out.reserve(256);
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
