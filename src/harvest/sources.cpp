// sources.txt and the merge of finished downloads; nothing here touches the network.

#include "harvest/sources.h"

#include "harvest/fetchers.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace brisvane::fetchers {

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
  files::ReadResult read = files::read_file_checked(file);
  if (read.status != files::ReadResult::Status::Read) {
    const std::string why = read.status == files::ReadResult::Status::Missing ? "нет файла" : read.reason;
    throw FileError("не удалось прочитать " + paths::to_utf8(file) + ": " + why);
  }
  std::string& bytes = read.bytes;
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

OrderedMerge::OrderedMerge(std::size_t sources) : slots_(sources) {}

void OrderedMerge::add(std::size_t index, Download download) {
  Slot& slot = slots_.at(index);
  slot.url = std::move(download.url);
  slot.count = download.nodes.size();
  slot.error = std::move(download.error);
  for (Node& node : download.nodes) {
    auto [owner, inserted] = owners_.try_emplace(node.key(), Owner{index, slot.kept.size()});
    if (!inserted) {
      if (owner->second.source <= index) {
        continue;  // an earlier source, or earlier in this one, has it
      }
      slots_[owner->second.source].kept[owner->second.position].reset();
      owner->second = Owner{index, slot.kept.size()};
    }
    slot.kept.emplace_back(std::move(node));
  }
}

FetchResult OrderedMerge::finish() && {
  FetchResult result;
  result.report.reserve(slots_.size());
  result.nodes.reserve(owners_.size());
  for (Slot& slot : slots_) {
    result.report.push_back(SourceReport{std::move(slot.url), slot.count, std::move(slot.error)});
    for (std::optional<Node>& node : slot.kept) {
      if (node) {
        result.nodes.push_back(std::move(*node));
      }
    }
  }
  return result;
}

FetchResult merge_downloads(std::vector<Download> downloads) {
  OrderedMerge merge(downloads.size());
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    merge.add(i, std::move(downloads[i]));
  }
  return std::move(merge).finish();
}

}  // namespace brisvane::fetchers
