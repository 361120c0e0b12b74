#include "core/ip_literal.h"

#include "core/text.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace brisvane::ip_literal {

namespace {

bool is_hex_digit(char c) noexcept {
  return text::hex_digit_value(c) >= 0;
}

bool is_hextet(std::string_view part) noexcept {
  return !part.empty() && part.size() <= 4 && std::all_of(part.begin(), part.end(), is_hex_digit);
}

}  // namespace

bool is_ipv4_address(std::string_view text) noexcept {
  int octets = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view octet = text.substr(start, end - start);
    if (!text::is_ascii_digits(octet) || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) {
      return false;
    }
    int value = 0;
    for (const char c : octet) {
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++octets > 4) {
      return false;
    }
    if (end == text.size()) {
      return octets == 4;
    }
    start = end + 1;
  }
}

bool is_ipv6_address(std::string_view text) noexcept {
  constexpr std::size_t GROUPS = 8;
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) {
      return false;
    }
    text = text.substr(0, percent);
  }
  if (text.empty() || text.find('/') != std::string_view::npos) {
    return false;
  }
  std::vector<std::string_view> parts = text::split(text, ':');
  if (parts.size() < 3) {
    return false;
  }
  // A dotted tail stands for the last two groups.
  std::size_t count = parts.size();
  if (parts.back().find('.') != std::string_view::npos) {
    if (!is_ipv4_address(parts.back())) {
      return false;
    }
    parts.back() = "0";
    parts.emplace_back("0");
    count = parts.size();
  }
  if (count > GROUPS + 1) {
    return false;
  }
  std::optional<std::size_t> skip;
  for (std::size_t i = 1; i + 1 < count; ++i) {
    if (parts[i].empty()) {
      if (skip) {
        return false;
      }
      skip = i;
    }
  }
  std::size_t first = 0;
  std::size_t last = count;  // groups written out: [first, skip) and (skip, last)
  if (skip) {
    std::size_t high = *skip;
    std::size_t low = count - *skip - 1;
    if (parts.front().empty()) {
      if (--high != 0) {
        return false;
      }
      first = 1;
    }
    if (parts.back().empty()) {
      if (--low != 0) {
        return false;
      }
      last = count - 1;
    }
    if (high + low >= GROUPS) {
      return false;
    }
  } else if (count != GROUPS || parts.front().empty() || parts.back().empty()) {
    return false;
  }
  for (std::size_t i = first; i < last; ++i) {
    if (skip && i == *skip) {
      continue;
    }
    if (!is_hextet(parts[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace brisvane::ip_literal
