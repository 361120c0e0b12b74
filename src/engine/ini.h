#pragma once
// The INI reader of WireGuard configuration files. Pure: text in, sections
// out, no files, no log.
//
// The rules, those of the usual INI readers of scripting tools:
// - a section is a line "[name]"; the name is what stands between the "["
//   and the line's last "]", taken as it is (anything after that "]" is
//   ignored);
// - a key line is the key, then "=" or ":" (whichever comes first), then the
//   value; the key loses its trailing blanks and the value its blanks at
//   both ends;
// - section and key names are case-sensitive;
// - lines whose first non-blank character is "#" or ";" are comments, also
//   inside a value that continues;
// - a value continues on the following lines indented deeper than its key
//   line; the pieces are joined with line feeds, blank lines among them
//   kept and those at the end dropped;
// - a repeated section is merged into the first, and a repeated key keeps
//   its first place with the later value;
// - lines end at LF, CR LF or CR.
//
// A fault (text before the first section, a line that is neither a section
// nor a key line, a key line without a key) is described by its line number
// and what it lacks, never by the line's text: a WireGuard file holds a
// private key, and the description reaches the user and may reach the log.

#include "core/failure.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::engine::ini {

struct Section {
  std::string name;
  // Keys in the order of their first line, each with its last value.
  std::vector<std::pair<std::string, std::string>> entries;

  // The value of `key`, or null.
  [[nodiscard]] const std::string* find(std::string_view key) const;
};

struct Document {
  // Sections in the order of their first header.
  std::vector<Section> sections;

  // The section named `name`, or null.
  [[nodiscard]] const Section* find(std::string_view name) const;
};

// The document, or a Failure of kind "ValueError" whose message reads after
// "нет " ("заголовка секции перед строкой 1", "«=» или «:» в строке 4",
// "имени ключа в строке 7").
[[nodiscard]] Outcome<Document> parse(std::string_view text);

}  // namespace brisvane::engine::ini
