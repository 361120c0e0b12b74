// IP literals as text: the forms a host name may take when it is an address.
#pragma once

#include <string_view>

namespace brisvane::ip_literal {

// True for the textual IPv6 forms: eight groups of up to four hex digits,
// one "::" for a run of zero groups, an optional dotted IPv4 tail, an
// optional non-empty "%zone".
[[nodiscard]] bool is_ipv6_address(std::string_view text) noexcept;
// True for four dotted decimal octets 0..255 without leading zeros.
[[nodiscard]] bool is_ipv4_address(std::string_view text) noexcept;

}  // namespace brisvane::ip_literal
