#pragma once
// The share-link reader: turns the text of one subscription into Node
// records, each already carrying its engine outbound. Publishers write links
// loosely, so the reader is tolerant: whatever it cannot read is skipped, and
// nothing here ever throws or fails a scan. Both functions may run on any
// thread, several at once: they share no state.

#include "core/models.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::parsers {

// Scheme names the reader knows; every other scheme yields no node.
inline constexpr std::string_view SUPPORTED[] = {"vmess", "vless", "trojan", "ss", "hysteria2", "hy2"};

// Nodes of one subscription text (plain lines or one base64 blob), in line
// order, duplicates kept. Bytes that are not UTF-8 are read with U+FFFD.
[[nodiscard]] std::vector<Node> parse_blob(std::string_view text, std::string_view source = "");
// The same nodes handed to `take` one by one as they are read, none kept:
// for callers that write nodes out and need none of them afterwards.
void read_blob(std::string_view text, std::string_view source, const std::function<void(Node&&)>& take);

// The lines of a subscription text (a blob decoded), for callers that read
// its links apart, such as a command reading a large list on several
// threads: line i gives what parse_blob gives for it, and lines may be read
// on several threads at once. The text must outlive the lines.
class TextLines {
 public:
  explicit TextLines(std::string_view text);
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return lines_.size(); }
  // Bytes of the text the lines come from.
  [[nodiscard]] std::size_t text_bytes() const noexcept { return text_bytes_; }
  // The node of line `index`, or none (a blank line, a comment, a line that
  // gives no node).
  [[nodiscard]] std::optional<Node> read(std::size_t index, const SharedText& source) const;

 private:
  std::string storage_;  // the decoded blob, when the text is one
  std::vector<std::string_view> lines_;
  std::size_t text_bytes_ = 0;
  bool repair_ = false;  // the text is not valid UTF-8: lines are repaired
};
// The node of one share link, or none.
[[nodiscard]] std::optional<Node> parse_uri(std::string_view uri, std::string_view source = "");

}  // namespace brisvane::parsers
