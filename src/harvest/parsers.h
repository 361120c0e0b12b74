#pragma once
// The share-link reader: turns the text of one subscription into Node
// records, each already carrying its engine outbound. Publishers write links
// loosely, so the reader is tolerant: whatever it cannot read is skipped, and
// nothing here ever throws or fails a scan. Both functions may run on any
// thread, several at once: they share no state.

#include "core/models.h"

#include <functional>
#include <optional>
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
// The node of one share link, or none.
[[nodiscard]] std::optional<Node> parse_uri(std::string_view uri, std::string_view source = "");

}  // namespace brisvane::parsers
