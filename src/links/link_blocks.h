#pragma once
// The "tls" and "transport" members of an engine outbound, built from link
// parameters. vmess, vless and trojan links share these rules; the vmess
// reader first renames its JSON fields to the query names used here
// ("security", "sni", "host", "path", "type", "alpn", "fp", "serviceName").

#include "core/frozen_json.h"
#include "links/share_link_url.h"

#include <optional>
#include <string_view>

namespace brisvane::parsers {

// The text without every leading and trailing "/".
[[nodiscard]] std::string_view trim_slashes(std::string_view path) noexcept;

// "1", "true" or "yes" in any letter case.
[[nodiscard]] bool is_true_word(std::string_view text) noexcept;

// The "tls" and "transport" members of one link, checked before the outbound
// is built so that a link whose blocks cannot be read is refused before
// anything is written, then written straight into the outbound.
//
// TLS exists only when "security" is "tls", "reality" or "xtls" (read as
// "tls"); members: enabled, server_name, insecure, then alpn, utls and
// reality where they apply. The transport is chosen by "type": ws, grpc,
// http or httpupgrade; none for plain TCP and for kinds the engine is not
// given.
class LinkBlocks {
 public:
  // Unreadable when "ed" is not an integer (the link is then unusable).
  // `params` and `server` must outlive the blocks.
  [[nodiscard]] static std::variant<LinkBlocks, Unreadable> read(const LinkParams& params, std::string_view server);

  // Adds "tls" and then "transport" where they exist, to the object being built.
  void add_to(FrozenJsonBuilder& outbound) const;

 private:
  LinkBlocks(const LinkParams& params, std::string_view server) : params_(params), server_(server) {}
  void add_tls(FrozenJsonBuilder& outbound) const;
  void add_transport(FrozenJsonBuilder& outbound) const;

  const LinkParams& params_;
  std::string_view server_;
  std::optional<std::int64_t> early_data_bytes_;
};

}  // namespace brisvane::parsers
