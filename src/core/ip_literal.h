// IP literals as text: the forms a host name may take when it is an address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brisvane::ip_literal {

inline constexpr std::size_t IPV6_GROUPS = 8;
using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Groups = std::array<std::uint16_t, IPV6_GROUPS>;

// Four dotted decimal octets 0..255 without leading zeros (so that "010" is
// never read as octal by anyone).
[[nodiscard]] std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) noexcept;
// Eight groups of up to four hex digits, one "::" for a run of at least one
// zero group, an optional dotted IPv4 tail for the last two; no zone.
[[nodiscard]] std::optional<Ipv6Groups> parse_ipv6(std::string_view text) noexcept;

// True for the textual IPv6 forms: those parse_ipv6 reads, with an optional
// non-empty "%zone".
[[nodiscard]] bool is_ipv6_address(std::string_view text) noexcept;
// True for the forms parse_ipv4 reads.
[[nodiscard]] bool is_ipv4_address(std::string_view text) noexcept;

}  // namespace brisvane::ip_literal
