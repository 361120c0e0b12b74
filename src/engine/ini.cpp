#include "engine/ini.h"

#include "core/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brisvane::engine::ini {

namespace {

// The next line of `text` from `at`, without its ending; `at` moves past
// the ending. LF, CR LF and CR end lines, as universal newlines read them.
std::string_view next_line(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  const std::size_t end = text.find_first_of("\r\n", start);
  if (end == std::string_view::npos) {
    at = text.size();
    return text.substr(start);
  }
  at = end + 1;
  if (text[end] == '\r' && at < text.size() && text[at] == '\n') {
    ++at;
  }
  return text.substr(start, end - start);
}

// Characters (not bytes) before the first non-blank one: a continuation is
// told by its indentation, which may be written with wide blanks.
std::size_t indentation(std::string_view line, std::string_view stripped) {
  const auto offset = static_cast<std::size_t>(stripped.data() - line.data());
  std::size_t characters = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    characters += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
  }
  return characters;
}

// The name of a section line "[name]...": what stands between the "[" and
// the last "]", at least one character.
std::optional<std::string_view> section_name(std::string_view stripped) {
  if (stripped.empty() || stripped.front() != '[') {
    return std::nullopt;
  }
  const std::size_t close = stripped.rfind(']');
  if (close == std::string_view::npos || close < 2) {
    return std::nullopt;
  }
  return stripped.substr(1, close - 1);
}

Failure fault(std::string what) {
  return Failure{"ValueError", std::move(what)};
}

}  // namespace

const std::string* Section::find(std::string_view key) const {
  for (const auto& [name, value] : entries) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

const Section* Document::find(std::string_view name) const {
  for (const Section& section : sections) {
    if (section.name == name) {
      return &section;
    }
  }
  return nullptr;
}

Outcome<Document> parse(std::string_view text) {
  Document document;
  // Names to places, so that a file of many keys takes linear time.
  std::unordered_map<std::string, std::size_t> section_index;
  std::vector<std::unordered_map<std::string, std::size_t>> key_index;
  std::optional<std::size_t> section;  // index into document.sections
  std::optional<std::size_t> entry;    // index into that section's entries: the value that may continue
  std::size_t key_indent = 0;          // indentation of the line that began the current value
  std::size_t blank_lines = 0;         // blank lines since the value's last piece
  int number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view line = next_line(text, at);
    ++number;
    const std::string_view stripped = text::strip(line);
    if (stripped.empty()) {
      blank_lines += entry ? 1 : 0;
      continue;
    }
    if (stripped.front() == '#' || stripped.front() == ';') {
      continue;
    }
    const std::size_t indent = indentation(line, stripped);
    if (section && entry && indent > key_indent) {
      std::string& value = document.sections[*section].entries[*entry].second;
      value.append(blank_lines + 1, '\n');
      value.append(stripped);
      blank_lines = 0;
      continue;
    }
    key_indent = indent;
    blank_lines = 0;
    if (const std::optional<std::string_view> name = section_name(stripped)) {
      entry.reset();
      const auto [place, added] = section_index.try_emplace(std::string(*name), document.sections.size());
      if (added) {
        document.sections.push_back(Section{std::string(*name), {}});
        key_index.emplace_back();
      }
      section = place->second;
      continue;
    }
    if (!section) {
      return fault("заголовка секции перед строкой " + std::to_string(number));
    }
    const std::size_t delimiter = stripped.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      return fault("«=» или «:» в строке " + std::to_string(number));
    }
    const std::string_view key = text::strip(stripped.substr(0, delimiter));
    if (key.empty()) {
      return fault("имени ключа в строке " + std::to_string(number));
    }
    const std::string value(text::strip(stripped.substr(delimiter + 1)));
    auto& entries = document.sections[*section].entries;
    const auto [place, added] = key_index[*section].try_emplace(std::string(key), entries.size());
    if (added) {
      entries.emplace_back(std::string(key), value);
    } else {
      entries[place->second].second = value;
    }
    entry = place->second;
  }
  return document;
}

}  // namespace brisvane::engine::ini
