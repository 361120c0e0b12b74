#pragma once
// The pure rules of the node checks: figures and their rounding, the error
// texts, what is read of a geolocation answer, and the bytes of the SOCKS5
// and STUN exchange of the UDP check. Nothing here touches the network.

#include "core/endpoints.h"
#include "core/json.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::tester {

// STUN magic cookie (RFC 5389).
inline constexpr std::uint32_t STUN_MAGIC = 0x2112A442;
inline constexpr std::size_t STUN_HEADER_BYTES = 20;
inline constexpr std::size_t STUN_TRANSACTION_BYTES = 12;
// SOCKS5 UDP request header for an IPv4 destination.
inline constexpr std::size_t SOCKS_UDP_HEADER_BYTES = 10;
// Least relayed datagram that counts as an answer: a SOCKS5 UDP header and a STUN header.
inline constexpr std::size_t UDP_ANSWER_MIN_BYTES = SOCKS_UDP_HEADER_BYTES + STUN_HEADER_BYTES;

// Version 5, one method, no authentication.
inline constexpr std::array<std::uint8_t, 3> SOCKS_GREETING{0x05, 0x01, 0x00};
inline constexpr std::size_t SOCKS_METHOD_REPLY_BYTES = 2;
// UDP ASSOCIATE from 0.0.0.0:0: the client does not know its own address yet.
inline constexpr std::array<std::uint8_t, 10> SOCKS_UDP_ASSOCIATE{0x05, 0x03, 0x00, 0x01, 0x00,
                                                                  0x00, 0x00, 0x00, 0x00, 0x00};
inline constexpr std::size_t SOCKS_REPLY_BYTES = 10;

// The middle value of an odd count, the mean of the two middle values of an
// even one. `samples` is not empty.
[[nodiscard]] double median(std::vector<double> samples);

// `value` rounded to `decimals` places as its exact binary value reads in
// decimal, a tie going to the even digit; never touched by the locale.
[[nodiscard]] double round_to(double value, int decimals);

// "health 403".
[[nodiscard]] std::string health_error(int status);
// "оборвался через 15с (похоже на DPI)", the hold as a whole number of
// seconds. The scan counts errors that contain "DPI".
[[nodiscard]] std::string hold_text(std::chrono::duration<double> hold);

// The local port of "http://127.0.0.1:{port}": the number after the last
// colon; none when that is no port.
[[nodiscard]] std::optional<int> port_of_proxy(std::string_view proxy);

// A member of a geolocation answer as text: strings as they are, other
// non-empty values in their JSON form; missing, null, false, zero and empty
// values are "".
[[nodiscard]] std::string member_text(const Json& object, std::string_view name);

// The longest address or country a geolocation answer is taken to give
// (an IPv6 address is at most 45 characters, a country code two): a result
// keeps them for as long as it lives, so a node cannot make it keep more.
inline constexpr std::size_t EXIT_TEXT_MAX_BYTES = 64;

struct ExitFields {
  std::string ip;
  std::string country;  // upper case
};
// What one service's answer tells: none when the body is not a JSON object
// or names no address (or one longer than EXIT_TEXT_MAX_BYTES), so that the
// next service is asked; a longer country is none.
[[nodiscard]] std::optional<ExitFields> exit_of_answer(std::string_view body, const MetaEndpoint& service);

// Megabits per second of `received` bytes in `elapsed`; none below
// `least_bytes` or when no time passed.
[[nodiscard]] std::optional<double> speed_figure(std::size_t received, std::chrono::duration<double> elapsed,
                                                 std::size_t least_bytes);

using StunTransaction = std::array<std::uint8_t, STUN_TRANSACTION_BYTES>;
// A STUN Binding Request without attributes: type 0x0001, length 0, the magic cookie, the id.
[[nodiscard]] std::array<std::uint8_t, STUN_HEADER_BYTES> stun_binding_request(const StunTransaction& id);

// A SOCKS5 UDP request: header 00 00 00 01, the IPv4 destination and its
// port (big-endian), then the payload.
[[nodiscard]] std::vector<std::uint8_t> socks_udp_datagram(const std::array<std::uint8_t, 4>& address,
                                                           std::uint16_t port, std::span<const std::uint8_t> payload);

// The relay port of a UDP ASSOCIATE reply (bytes 8 and 9, big-endian); none
// when the reply code (byte 1) is not 0. The relay address is not read: the
// relay is taken to be on the loopback address the request went to.
[[nodiscard]] std::optional<std::uint16_t> relay_port_of(const std::array<std::uint8_t, SOCKS_REPLY_BYTES>& reply);

}  // namespace brisvane::tester
