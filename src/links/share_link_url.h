#pragma once
// The URL rules of share links (vless://, trojan://, hysteria2://): how the
// authority splits into user part, host and port, how the query splits into
// parameters, and how percent-escapes decode. They follow the reading of the
// scripting tools most publishers test their links with (Python's
// urllib.parse), so that a link reads here as it reads there.

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brisvane::parsers {

// A link that a reader cannot read: the short reason goes to the debug log.
struct Unreadable {
  std::string_view reason;
};

enum class PlusSign { Keep, AsBlank };

// Percent-escapes decoded; every run of ASCII text is decoded to bytes and
// read as UTF-8 with U+FFFD for invalid sequences; escapes that are not "%"
// and two hex digits stay as written. With PlusSign::AsBlank, "+" becomes a
// blank first (query values).
[[nodiscard]] std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::Keep);

// Parameters of a link: the query of a URL link, or the fields of a vmess
// link under the same names. Lookups treat a missing name and an empty value
// alike, as every rule that reads them does. Values are views: into the query
// text (which must outlive the parameters), into storage of their own for
// pieces that needed decoding, or into what add() was given.
class LinkParams {
 public:
  LinkParams() = default;
  LinkParams(LinkParams&&) = default;
  LinkParams& operator=(LinkParams&&) = default;
  LinkParams(const LinkParams&) = delete;  // views into the storage would dangle
  LinkParams& operator=(const LinkParams&) = delete;

  // "&"-separated pieces of the form name=value, both decoded with "+" as a
  // blank; pieces without "=" or with an empty value are ignored, and a name
  // that occurs again keeps its first value.
  [[nodiscard]] static LinkParams from_query(std::string_view query);

  // Sets a value unless the name already has one. Both texts must outlive
  // the parameters.
  void add(std::string_view name, std::string_view value);
  [[nodiscard]] bool contains(std::string_view name) const;
  // The value, or "" when the name is missing.
  [[nodiscard]] std::string_view get(std::string_view name) const;

 private:
  // A piece as it stands when decoding would not change it, else decoded
  // into storage_, whose nodes never move.
  std::string_view decoded(std::string_view piece);

  std::vector<std::pair<std::string_view, std::string_view>> entries_;
  std::forward_list<std::string> storage_;
};

// The parts of a share link that the readers use. Views point into the text
// given to split_share_link.
struct ShareLink {
  std::string host;                      // lower-case, without brackets; "" when none
  std::optional<int> port;               // none when the authority names none
  std::optional<std::string_view> user;  // raw text before the last "@" of the authority
  std::string_view query;                // after the first "?", before the "#"
  std::string_view fragment;             // after the first "#"

  // The raw user name: the user part up to its first ":"; none without "@".
  [[nodiscard]] std::optional<std::string_view> user_name() const;
};

// TAB, CR and LF are dropped from URLs before they are split; `storage`
// receives the cleaned copy when one is needed. The result views either
// `uri` or `storage`.
[[nodiscard]] std::string_view without_tabs_and_breaks(std::string_view uri, std::string& storage);

// Splits a URL without TAB, CR or LF. Unreadable when brackets in the
// authority do not pair, a bracketed host is not an IPv6 address, the
// authority holds characters that compatibility normalisation turns into URL
// delimiters, or the port is not ASCII digits within 0..65535.
[[nodiscard]] std::variant<ShareLink, Unreadable> split_share_link(std::string_view uri);

// The number of a port text of ASCII digits (leading zeros allowed) within
// 0..65535; none for anything else.
[[nodiscard]] std::optional<int> port_from_digits(std::string_view digits) noexcept;

}  // namespace brisvane::parsers
