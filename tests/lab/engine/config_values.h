#pragma once
// Readers for the value syntaxes of the engine's configuration: Go durations,
// netip addresses and prefixes, UUIDs, base64 keys, port ranges. Each gives
// the value or the error text the engine prints for it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisvane::lab {

// A value or the engine's error text for it.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when value is empty

  static Parsed ok(T v) { return {std::move(v), {}}; }
  static Parsed bad(std::string e) { return {std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
};

// Go's time.ParseDuration with the extra unit "d"; "" is invalid.
[[nodiscard]] Parsed<std::chrono::nanoseconds> parse_duration(std::string_view text);

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};
struct IpPrefix {
  IpAddress address;
  int bits = 0;
};

// netip.ParseAddr: dotted quad or IPv6 text (zones accepted), no brackets, no names.
[[nodiscard]] Parsed<IpAddress> parse_addr(std::string_view text);
// netip.ParsePrefix: an address, "/" and a prefix length within its family.
[[nodiscard]] Parsed<IpPrefix> parse_prefix(std::string_view text);
[[nodiscard]] bool prefix_contains(const IpPrefix& prefix, const IpAddress& address);
// Loopback, private, link-local, unspecified, multicast and the like: what
// the engine's ip_is_private matches.
[[nodiscard]] bool is_private_address(const IpAddress& address);

// gofrs/uuid FromString: canonical, 32 hex digits, braced, urn:uuid:.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
// The engine's mapping of any other text: UUIDv5 in the nil namespace.
[[nodiscard]] std::array<std::uint8_t, 16> uuid_v5_nil(std::string_view text);
[[nodiscard]] std::string format_uuid(const std::array<std::uint8_t, 16>& uuid);
// What the engine uses as the user id: the parsed UUID or the mapping.
[[nodiscard]] std::string effective_uuid(std::string_view text);

enum class Base64Alphabet { StdPadded, RawUrl };
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

[[nodiscard]] std::optional<std::string> hex_decode(std::string_view text);

// Hysteria's server_ports entry "start:end" ("start:" means up to 65535).
[[nodiscard]] bool valid_port_range(std::string_view text);

}  // namespace brisvane::lab
