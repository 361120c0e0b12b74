/*
 * Turns the text of IPv4 and IPv6 addresses into octets or 16-bit groups, giving no value as soon
 * as a rule is broken. The IPv6 parser splits at colons and hands each non-empty piece to the
 * hextet parser, or a last piece with a dot to the IPv4 parser. The two yes/no checks run these
 * parsers and drop the result, the IPv6 one after cutting off a zone.
 */
#include "core/ip_literal.h"

#include "core/text.h"

#include <vector>

namespace brisvane::ip_literal {

namespace {

std::optional<std::uint16_t> parse_hextet(std::string_view text) noexcept {
  // Four hex digits reach at most 0xFFFF, so the narrowing cast at the end loses nothing.
  if (text.empty() || text.size() > 4) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    const int digit = text::hex_digit_value(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) noexcept {
  Ipv4Bytes bytes{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view octet = text.substr(start, end - start);
    // The count is tested before the write below, so a fifth octet cannot land past the array.
    if (count == bytes.size() || !text::is_ascii_digits(octet) || octet.size() > 3 ||
        (octet.size() > 1 && octet[0] == '0')) {
      return std::nullopt;
    }
    int value = 0;
    for (const char c : octet) {
      value = value * 10 + (c - '0');
    }
    if (value > 255) {
      return std::nullopt;
    }
    bytes[count++] = static_cast<std::uint8_t>(value);
    if (end == text.size()) {
      return count == bytes.size() ? std::optional(bytes) : std::nullopt;
    }
    start = end + 1;
  }
}

std::optional<Ipv6Groups> parse_ipv6(std::string_view text) noexcept {
  const std::vector<std::string_view> pieces = text::split(text, ':');
  // Even the shortest form, "::", splits into three empty pieces.
  if (pieces.size() < 3) {
    return std::nullopt;
  }
  // Each place: a group's value, or none where the piece is empty (the
  // "::", or the colon beside it at either end).
  std::vector<std::optional<std::uint16_t>> places;
  places.reserve(pieces.size() + 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (i + 1 == pieces.size() && piece.find('.') != std::string_view::npos) {
      // A dotted tail stands for the last two groups.
      const std::optional<Ipv4Bytes> quad = parse_ipv4(piece);
      if (!quad) {
        return std::nullopt;
      }
      places.emplace_back(static_cast<std::uint16_t>(((*quad)[0] << 8) | (*quad)[1]));
      places.emplace_back(static_cast<std::uint16_t>(((*quad)[2] << 8) | (*quad)[3]));
    } else if (piece.empty()) {
      places.emplace_back();
    } else if (const std::optional<std::uint16_t> group = parse_hextet(piece)) {
      places.emplace_back(*group);
    } else {
      return std::nullopt;
    }
  }
  const std::size_t count = places.size();
  // Nine places are possible only with an empty one at an end: "::2:3:4:5:6:7:8" has two empty
  // places and seven groups.
  if (count > IPV6_GROUPS + 1) {
    return std::nullopt;
  }
  std::optional<std::size_t> skip;
  // The ends are left out because a "::" there leaves two empty places, as in "::1". A second
  // inner gap, as in "1::2::3", is refused.
  for (std::size_t i = 1; i + 1 < count; ++i) {
    if (!places[i]) {
      if (skip) {
        return std::nullopt;
      }
      skip = i;
    }
  }
  std::size_t first = 0;
  std::size_t last = count;  // groups written out: [first, skip) and (skip, last)
  if (skip) {
    std::size_t high = *skip;
    std::size_t low = count - *skip - 1;
    // An empty first place must touch the gap: "::1" brings high from 1 to 0, while ":1::2" leaves
    // 1 and fails.
    if (!places.front()) {
      if (--high != 0) {
        return std::nullopt;
      }
      first = 1;
    }
    if (!places.back()) {
      if (--low != 0) {
        return std::nullopt;
      }
      last = count - 1;
    }
    if (high + low >= IPV6_GROUPS) {
      return std::nullopt;
    }
  } else if (count != IPV6_GROUPS || !places.front() || !places.back()) {
    return std::nullopt;
  }
  Ipv6Groups groups{};
  std::size_t at = 0;
  for (std::size_t i = first; i < last; ++i) {
    // Jumps over the zero groups: "::1" has one written group, so at moves by 7 and the 1 lands in
    // groups[7].
    if (skip && i == *skip) {
      at += IPV6_GROUPS - (last - first - 1);
    } else {
      groups[at++] = *places[i];
    }
  }
  return groups;
}

bool is_ipv4_address(std::string_view text) noexcept {
  return parse_ipv4(text).has_value();
}

bool is_ipv6_address(std::string_view text) noexcept {
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) {
      return false;
    }
    text = text.substr(0, percent);
  }
  return parse_ipv6(text).has_value();
}

}  // namespace brisvane::ip_literal
