#pragma once
// The "tls" and "transport" members of an engine outbound, built from link
// parameters. vmess, vless and trojan links share these rules; the vmess
// reader first renames its JSON fields to the query names used here
// ("security", "sni", "host", "path", "type", "alpn", "fp", "serviceName").

#include "core/json.h"
#include "harvest/share_link_url.h"

#include <optional>
#include <string_view>

namespace brisvane::parsers {

// An object with room for `members` members, so that building an outbound
// allocates its member list once.
[[nodiscard]] Json object_with_room(std::size_t members);

// Appends a member to an object built here. Names are distinct by
// construction, which spares the search for an existing member that
// operator[] makes.
void add_member(Json& object, std::string_view name, Json value);

// The text without every leading and trailing "/".
[[nodiscard]] std::string_view trim_slashes(std::string_view path) noexcept;

// "1", "true" or "yes" in any letter case.
[[nodiscard]] bool is_true_word(std::string_view text) noexcept;

// The TLS block, or none unless "security" is "tls", "reality" or "xtls"
// (read as "tls"). Members: enabled, server_name, insecure, then alpn, utls
// and reality when they apply.
[[nodiscard]] std::optional<Json> tls_block(const LinkParams& params, std::string_view server);

// The transport block chosen by "type": ws, grpc, http or httpupgrade; none
// for plain TCP and for kinds the engine is not given. Unreadable when "ed"
// is not an integer.
[[nodiscard]] std::variant<std::optional<Json>, Unreadable> transport_block(const LinkParams& params,
                                                                            std::string_view server);

// Both blocks of one link, built before its outbound so that the outbound
// can be given room for exactly its members.
struct LinkBlocks {
  std::optional<Json> tls;
  std::optional<Json> transport;

  [[nodiscard]] std::size_t count() const { return (tls ? 1 : 0) + (transport ? 1 : 0); }
  // Adds "tls" and then "transport" where they exist.
  void add_to(Json& outbound) &&;
};

// Unreadable when a parameter cannot be read (the link is then unusable).
[[nodiscard]] std::variant<LinkBlocks, Unreadable> link_blocks(const LinkParams& params, std::string_view server);

}  // namespace brisvane::parsers
