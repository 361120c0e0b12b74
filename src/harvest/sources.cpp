// sources.txt: reading it, creating it and keeping it in step with the built-in lists.

#include "harvest/sources.h"

#include "core/errors.h"
#include "core/failure.h"
#include "core/files.h"
#include "core/text.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace brisvane::sources {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view LINE_BREAK = "\r\n";
#else
constexpr std::string_view LINE_BREAK = "\n";
#endif

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool listed(const std::vector<std::string>& list, std::string_view url) {
  return std::find(list.begin(), list.end(), url) != list.end();
}

// The file as UTF-8 text. A byte-order mark (which Windows editors like to
// add) is dropped, or it would glue itself to the first line.
std::string read_text(const fs::path& file) {
  Outcome<std::optional<std::string>> read = files::read_file_checked(file);
  if (!read || !read.value()) {
    const std::string why = read ? "нет файла" : read.failure().message;
    throw FileError("не удалось прочитать " + paths::to_utf8(file) + ": " + why);
  }
  std::string& bytes = *read.value();
  if (!text::is_valid_utf8(bytes)) {
    throw ValueError(paths::to_utf8(file) + ": текст не в кодировке UTF-8");
  }
  if (bytes.starts_with(UTF8_BOM)) {
    bytes.erase(0, UTF8_BOM.size());
  }
  return std::move(bytes);
}

void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += LINE_BREAK;
  }
  files::write_file(file, out);
}

void create_if_missing(const fs::path& file, const std::vector<std::string>& defaults) {
  std::error_code ec;
  if (fs::exists(file, ec) || ec) {
    return;  // an unreadable path fails in read_text with its own message
  }
  std::vector<std::string> lines{std::string(SOURCES_COMMENT)};
  lines.insert(lines.end(), defaults.begin(), defaults.end());
  write_lines(file, lines);
}

}  // namespace

SourceLists SourceLists::of(const Environment& env) {
  return SourceLists{env.default_sources, env.retired_sources};
}

std::vector<std::string> load_sources(const fs::path& file, const SourceLists& lists) {
  create_if_missing(file, lists.defaults);
  const std::string content = read_text(file);
  std::vector<std::string> urls;
  for (std::string_view line : text::split_lines(content)) {
    line = text::strip(line);
    if (!line.empty() && !line.starts_with('#')) {
      urls.emplace_back(line);
    }
  }
  return urls;
}

SyncChanges sync_defaults(const fs::path& file, const SourceLists& lists) {
  const std::vector<std::string> existing = load_sources(file, lists);
  SyncChanges changes;
  for (const std::string& url : existing) {
    if (listed(lists.retired, url)) {
      changes.removed.push_back(url);
    }
  }
  for (const std::string& url : lists.defaults) {
    if (std::find(existing.begin(), existing.end(), url) == existing.end()) {
      changes.added.emplace_back(url);
    }
  }
  if (changes.added.empty() && changes.removed.empty()) {
    return changes;
  }
  const std::string content = read_text(file);
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(content)) {
    if (!listed(lists.retired, text::strip(line))) {
      lines.emplace_back(line);
    }
  }
  lines.insert(lines.end(), changes.added.begin(), changes.added.end());
  write_lines(file, lines);
  return changes;
}

}  // namespace brisvane::sources
