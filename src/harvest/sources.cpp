// sources.txt and the merge of finished downloads; nothing here touches the network.

#include "harvest/sources.h"

#include "harvest/fetchers.h"

#include "core/errors.h"
#include "core/failure.h"
#include "core/files.h"
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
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

// --- the ordered merge -----------------------------------------------------
//
// A scan merges hundreds of thousands of nodes, and what the merge keeps per
// node decides the scan's memory. Until the end, a source keeps its nodes
// packed: the texts of each (protocol, server, port, name) one after another
// in one buffer, beside the outbounds (a pointer each) and a bit for the
// nodes that an earlier source claimed since. Only at the end are the nodes
// that won made whole again, straight into the result and in URL order,
// each source's buffer freed as soon as it is read: the records are never
// held twice. Keys are held as numbers in a table of 16 bytes a key.

namespace {

// Owners of keys by the keys' numbers. The numbers are bits of a SHA-1, as
// good as any hash of them, so they index the table as they are; collisions
// probe linearly. At most half full.
class KeyOwners {
 public:
  struct Owner {
    std::uint32_t source;
    std::uint32_t position;  // among the source's kept nodes
  };

  // The owner of `key`; a new key gets `owner` and sets `inserted`.
  Owner& find_or_insert(std::uint64_t key, Owner owner, bool& inserted) {
    if (2 * (size_ + 1) > entries_.size()) {
      grow();
    }
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t at = key & mask;; at = (at + 1) & mask) {
      Entry& entry = entries_[at];
      if (entry.owner.source == FREE) {
        entry = Entry{key, owner};
        ++size_;
        inserted = true;
        return entry.owner;
      }
      if (entry.key == key) {
        inserted = false;
        return entry.owner;
      }
    }
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  void release() noexcept {
    std::vector<Entry>().swap(entries_);
    size_ = 0;
  }

 private:
  static constexpr std::uint32_t FREE = std::numeric_limits<std::uint32_t>::max();
  struct Entry {
    std::uint64_t key = 0;
    Owner owner{FREE, 0};
  };

  void grow() {
    std::vector<Entry> old =
        std::exchange(entries_, std::vector<Entry>(std::max<std::size_t>(64, 2 * entries_.size())));
    const std::size_t mask = entries_.size() - 1;
    for (const Entry& entry : old) {
      if (entry.owner.source != FREE) {
        std::size_t at = entry.key & mask;
        while (entries_[at].owner.source != FREE) {
          at = (at + 1) & mask;
        }
        entries_[at] = entry;
      }
    }
  }

  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::uint64_t take_varint(const char*& at) noexcept {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
}

void put_text(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out.append(text);
}

std::string_view take_text(const char*& at) noexcept {
  const auto length = static_cast<std::size_t>(take_varint(at));
  const std::string_view text(at, length);
  at += length;
  return text;
}

std::size_t varint_bytes(std::uint64_t value) {
  std::size_t bytes = 1;
  for (; value >= 0x80; value >>= 7) {
    ++bytes;
  }
  return bytes;
}

// Bytes of a node's packed texts (with a source index under 128).
std::size_t packed_bytes(const Node& node) {
  return varint_bytes(node.protocol.size()) + node.protocol.size() + varint_bytes(node.server.size()) +
         node.server.size() + varint_bytes(static_cast<std::uint32_t>(node.port)) + varint_bytes(node.name.size()) +
         node.name.size() + 1;
}

}  // namespace

struct OrderedMerge::State {
  struct Slot {
    std::string url;
    std::size_t count = 0;
    std::string error;
    // Per node kept, in list order: protocol, server, port, name, and the
    // index of its source text in `sources`.
    std::string packed;
    std::vector<FrozenJson> outbounds;  // emptied, with `dropped` set, when an earlier source claims the key
    std::vector<bool> dropped;
    std::vector<SharedText> sources;  // each source text met, once per run of nodes carrying it
  };

  std::vector<Slot> slots;
  KeyOwners owners;
};

OrderedMerge::OrderedMerge(std::size_t sources) : state_(std::make_unique<State>()) {
  state_->slots.resize(sources);
}

OrderedMerge::OrderedMerge(OrderedMerge&&) noexcept = default;
OrderedMerge& OrderedMerge::operator=(OrderedMerge&&) noexcept = default;
OrderedMerge::~OrderedMerge() = default;

void OrderedMerge::add(std::size_t index, Download download) {
  std::vector<State::Slot>& slots = state_->slots;
  State::Slot& slot = slots.at(index);
  slot.url = std::move(download.url);
  slot.count = download.nodes.size();
  slot.error = std::move(download.error);
  std::size_t room = 0;
  for (const Node& node : download.nodes) {
    room += packed_bytes(node);
  }
  slot.packed.reserve(room);
  slot.outbounds.reserve(download.nodes.size());
  slot.dropped.reserve(download.nodes.size());
  for (Node& node : download.nodes) {
    const auto position = static_cast<std::uint32_t>(slot.outbounds.size());
    bool inserted = false;
    KeyOwners::Owner& owner =
        state_->owners.find_or_insert(node.key_bits(), {static_cast<std::uint32_t>(index), position}, inserted);
    if (!inserted) {
      if (owner.source <= index) {
        continue;  // an earlier source, or earlier in this one, has it
      }
      State::Slot& earlier_owner = slots[owner.source];
      earlier_owner.dropped[owner.position] = true;
      earlier_owner.outbounds[owner.position] = FrozenJson();
      owner = {static_cast<std::uint32_t>(index), position};
    }
    if (slot.sources.empty() || !slot.sources.back().shares_with(node.source)) {
      slot.sources.push_back(node.source);
    }
    put_text(slot.packed, node.protocol);
    put_text(slot.packed, node.server);
    put_varint(slot.packed, static_cast<std::uint32_t>(node.port));
    put_text(slot.packed, node.name);
    put_varint(slot.packed, slot.sources.size() - 1);
    slot.outbounds.push_back(std::move(node.outbound));
    slot.dropped.push_back(false);
  }
  // Duplicates left room unused, and a source's buffers live until the end
  // (a list that repeats an earlier one keeps nothing).
  if (slot.packed.capacity() > slot.packed.size() + slot.packed.size() / 8) {
    slot.packed.shrink_to_fit();
  }
  if (slot.outbounds.capacity() > slot.outbounds.size() + slot.outbounds.size() / 8) {
    slot.outbounds.shrink_to_fit();
    slot.dropped.shrink_to_fit();
  }
}

FetchResult OrderedMerge::finish() && {
  std::vector<State::Slot> slots = std::move(state_->slots);
  FetchResult result;
  result.report.reserve(slots.size());
  // The table goes first: its room is worth a part of the records'.
  const std::size_t kept = state_->owners.size();
  state_->owners.release();
  result.nodes.reserve(kept);
  for (State::Slot& slot : slots) {
    result.report.push_back(SourceReport{std::move(slot.url), slot.count, std::move(slot.error)});
    const char* at = slot.packed.data();
    for (std::size_t i = 0; i < slot.outbounds.size(); ++i) {
      const std::string_view protocol = take_text(at);
      const std::string_view server = take_text(at);
      const auto port = static_cast<std::uint32_t>(take_varint(at));
      const std::string_view name = take_text(at);
      const auto source = static_cast<std::size_t>(take_varint(at));
      if (slot.dropped[i]) {
        continue;
      }
      Node& node = result.nodes.emplace_back();
      node.protocol = protocol;
      node.server = server;
      node.port = static_cast<int>(port);
      node.name = name;
      node.outbound = std::move(slot.outbounds[i]);
      node.source = slot.sources[source];
    }
    // Frees the buffers for the nodes still to be made (assigning an empty
    // slot would keep the text's room).
    const State::Slot spent = std::move(slot);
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
