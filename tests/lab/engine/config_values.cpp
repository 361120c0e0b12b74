/*
 * Turns the text of configuration values into checked binary forms: durations, IP addresses and
 * prefixes, UUIDs, base64, hex and port ranges. Durations, addresses and prefixes come back as a
 * Parsed holding a value or an error text worded like Go's time and netip packages, while the
 * other decoders answer with an empty optional or false. A prefix passes through parse_prefix,
 * parse_addr and then the IPv4 or IPv6 reader, and its result feeds prefix_contains. The functions
 * keep no state between calls and share only a constant unit table, so they can be called in any
 * order.
 */
#include "config_values.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace brisvane::lab {
namespace {

// Escapes quotes, backslashes and control bytes, so a newline comes out as \x0a. The cast to
// unsigned char in the range test keeps UTF-8 bytes of 0x80 and up out of the escape branch where
// char is signed.
std::string go_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};
constexpr std::uint64_t NS_PER_HOUR = 3'600'000'000'000ULL;
// parse_duration compares the whole unit name, so the order of entries does not matter and "ms"
// cannot be taken for "m".
constexpr std::array<Unit, 9> UNITS{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000ULL},
    {"h", NS_PER_HOUR},
    {"d", 24 * NS_PER_HOUR},
}};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for anything but a hex digit; callers must test for that before using the value in
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  IpAddress out;
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || !is_digit(text[i])) {
      return std::nullopt;
    }
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && is_digit(text[i])) {
      value = value * 10 + (text[i] - '0');
      // Runs before the index moves on, so the difference reaches 3 on the fourth digit. That
      // refuses "0000", which the value test alone would let through, and keeps the value far from
      // overflow.
      if (value > 255 || i - start >= 3) {
        return std::nullopt;
      }
      ++i;
    }
    if (i - start > 1 && text[start] == '0') {
      return std::nullopt;  // netip refuses leading zeros
    }
    out.bytes[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') {
        return std::nullopt;
      }
      ++i;
    }
  }
  // Dots are consumed only between parts, so "1.2.3.4." or any other tail leaves text over and
  // fails here.
  if (i != text.size()) {
    return std::nullopt;
  }
  return out;
}

// Fills the bytes from the left, notes where "::" stood, and at the end moves what followed it to
// the right edge. A zone is cut off and not kept, so "fe80::1%eth0" gives the same result as
// "fe80::1", but an empty zone is refused.
std::optional<IpAddress> parse_ipv6(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) {
      return std::nullopt;
    }
    text = text.substr(0, zone);
  }
  IpAddress out;
  out.v6 = true;
  int filled = 0;
  // Byte offset at which "::" stood, or -1 while none has been seen; a second one is refused.
  int ellipsis = -1;
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == text.size()) {
      return out;
    }
  }
  while (i < text.size()) {
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && hex_value(text[i]) >= 0 && i - start < 4) {
      value = value * 16 + hex_value(text[i]);
      ++i;
    }
    if (i == start) {
      return std::nullopt;
    }
    if (i < text.size() && text[i] == '.') {
      // An embedded IPv4 tail fills the last four bytes.
      if (filled > 12) {
        return std::nullopt;
      }
      // Starts again from the group's first character, because the digits already read as hex are
      // really the first decimal part.
      auto v4 = parse_ipv4(text.substr(start));
      if (!v4) {
        return std::nullopt;
      }
      std::copy_n(v4->bytes.begin(), 4, out.bytes.begin() + filled);
      filled += 4;
      i = text.size();
      break;
    }
    if (i < text.size() && hex_value(text[i]) >= 0) {
      return std::nullopt;  // more than four digits
    }
    if (filled >= 16) {
      return std::nullopt;
    }
    out.bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    out.bytes[filled++] = static_cast<std::uint8_t>(value & 0xFF);
    if (i == text.size()) {
      break;
    }
    if (text[i] != ':') {
      return std::nullopt;
    }
    ++i;
    // A colon must be followed by another group or by a second colon: "1::" may end here, "1:" may
    // not.
    if (i < text.size() && text[i] == ':') {
      if (ellipsis >= 0) {
        return std::nullopt;
      }
      ellipsis = filled;
      ++i;
      if (i == text.size()) {
        break;
      }
    } else if (i == text.size()) {
      return std::nullopt;
    }
  }
  if (ellipsis < 0) {
    if (filled != 16) {
      return std::nullopt;
    }
    return out;
  }
  // With all 16 bytes given, "::" would stand for nothing, which is refused.
  if (filled == 16) {
    return std::nullopt;
  }
  int gap = 16 - filled;
  // For "1::2", filled is 4, ellipsis 2 and gap 12, so bytes 3 and 2 move to 15 and 14. Going from
  // the last byte down keeps a short gap from overwriting bytes not yet moved.
  for (int k = filled - 1; k >= ellipsis; --k) {
    out.bytes[k + gap] = out.bytes[k];
  }
  // Clears the places the moved bytes came from as well as the rest of the gap, here bytes 2 to
  // 13.
  for (int k = ellipsis; k < ellipsis + gap; ++k) {
    out.bytes[k] = 0;
  }
  return out;
}

}  // namespace

// Adds up number and unit pairs, so "1h30m" is 3,600 s plus 1,800 s. Units may come in any order
// and may repeat; one sign at the front covers the whole sum.
Parsed<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  using R = Parsed<std::chrono::nanoseconds>;
  const std::string invalid = "time: invalid duration " + go_quote(text);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too,
  // while "00" fails for want of a unit.
  if (s == "0") {
    return R::ok(std::chrono::nanoseconds(0));
  }
  if (s.empty()) {
    return R::bad(invalid);
  }
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) {
      return R::bad(invalid);
    }
    std::size_t i = 0;
    long double whole = 0;
    while (i < s.size() && is_digit(s[i])) {
      whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    bool pre = i > 0;
    bool post = false;
    long double fraction = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      std::size_t start = i;
      while (i < s.size() && is_digit(s[i])) {
        fraction += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      post = i > start;
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, a lone "." does not.
    if (!pre && !post) {
      return R::bad(invalid);
    }
    s.remove_prefix(i);
    std::size_t unit_length = 0;
    // The unit runs up to the next digit or point, so a space or a sign inside the text becomes
    // part of the unit name and makes it unknown.
    while (unit_length < s.size() && s[unit_length] != '.' && !is_digit(s[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) {
      return R::bad("time: missing unit in duration " + go_quote(text));
    }
    std::string_view unit = s.substr(0, unit_length);
    s.remove_prefix(unit_length);
    auto found = std::find_if(UNITS.begin(), UNITS.end(), [&](const Unit& u) { return u.name == unit; });
    if (found == UNITS.end()) {
      return R::bad("time: unknown unit " + go_quote(unit) + " in duration " + go_quote(text));
    }
    total += (whole + fraction) * static_cast<long double>(found->nanoseconds);
    // Terms are never negative, so the sum can only grow and an excess can be refused at once,
    // before the cast to an integer.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return R::bad(invalid);
    }
  }
  // The cast drops any part of a nanosecond before the sign is applied, so "-1.5ns" becomes -1.
  auto nanoseconds = static_cast<std::int64_t>(total);
  return R::ok(std::chrono::nanoseconds(negative ? -nanoseconds : nanoseconds));
}

Parsed<IpAddress> parse_addr(std::string_view text) {
  using R = Parsed<IpAddress>;
  if (text.empty()) {
    return R::bad("ParseAddr(\"\"): unable to parse IP");
  }
  std::optional<IpAddress> address;
  if (text.find(':') != std::string_view::npos) {
    address = parse_ipv6(text);
  } else if (text.find('.') != std::string_view::npos) {
    address = parse_ipv4(text);
  }
  if (!address) {
    return R::bad("ParseAddr(" + go_quote(text) + "): unable to parse IP");
  }
  return R::ok(*address);
}

// Host bits in the address are kept as written; prefix_contains masks them on both sides when
// comparing.
Parsed<IpPrefix> parse_prefix(std::string_view text) {
  using R = Parsed<IpPrefix>;
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return R::bad("netip.ParsePrefix(" + go_quote(text) + "): no '/'");
  }
  auto address = parse_addr(text.substr(0, slash));
  if (!address) {
    return R::bad("netip.ParsePrefix(" + go_quote(text) + "): " + address.error);
  }
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  int limit = address.value->v6 ? 128 : 32;
  // from_chars accepts a minus sign and stops quietly at the first foreign character, hence the
  // tests for a negative value and for the end. "0" is valid, "08" is not.
  if (bits_text.empty() || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > limit || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return R::bad("netip.ParsePrefix(" + go_quote(text) + "): bad bits after slash: " + go_quote(bits_text));
  }
  return R::ok(IpPrefix{*address.value, bits});
}

// Families must match, so an IPv4-mapped IPv6 address does not fall in an IPv4 prefix. A length of
// 0 matches every address of the family. The length must not exceed the address size, which
// parse_prefix ensures.
bool prefix_contains(const IpPrefix& prefix, const IpAddress& address) {
  if (prefix.address.v6 != address.v6) {
    return false;
  }
  int bits = prefix.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For /20 the masks are 0xFF, 0xFF and then, with 4 bits left, 0xF0.
    int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((prefix.address.bytes[i] & mask) != (address.bytes[i] & mask)) {
      return false;
    }
  }
  return true;
}

// Covers more than the private ranges: unspecified, loopback, link-local and multicast addresses
// count as well.
bool is_private_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) {
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    // The mask on the second byte takes 172.16 to 172.31: 31 & 0xF0 is 16, but 32 & 0xF0 is 32.
    // The last test takes first bytes 224 to 239.
    return unspecified || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] & 0xF0) == 224;
  }
  bool unspecified_or_loopback =
      std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && (b[15] == 0 || b[15] == 1);
  bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) {
    IpAddress v4;
    std::copy_n(b.begin() + 12, 4, v4.bytes.begin());
    return is_private_address(v4);
  }
  // After the first test come fc00::/7, fe80::/10 and ff00::/8.
  return unspecified_or_loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF;
}

// Takes 36 characters with dashes or 32 without, either one bare, after "urn:uuid:" or in braces,
// but not with both wrappings.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a missing dash and for one in the wrong place, so exactly 32 characters
      // remain for the pair loop below.
      if (dash_place != (text[i] == '-')) {
        return std::nullopt;
      }
      if (!dash_place) {
        digits += text[i];
      }
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// A version 5 UUID is the SHA-1 of the namespace bytes followed by the name, here with the
// all-zero namespace, cut from 20 bytes to 16.
std::array<std::uint8_t, 16> uuid_v5_nil(std::string_view text) {
  std::array<std::uint8_t, 16> nil{};
  std::string input(reinterpret_cast<const char*>(nil.data()), nil.size());
  input.append(text);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), 16, out.begin());
  // The high half of byte 6 carries the version, 5; the top two bits of byte 8 carry the variant,
  // binary 10.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x50);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

std::string format_uuid(const std::array<std::uint8_t, 16>& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

// Gives a UUID for any text: a valid one is brought to lowercase dashed form, anything else is
// hashed as written, so case and spaces change the result.
std::string effective_uuid(std::string_view text) {
  auto parsed = parse_uuid(text);
  return format_uuid(parsed ? *parsed : uuid_v5_nil(text));
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  std::string standard(text);
  if (alphabet == Base64Alphabet::RawUrl) {
    // "+" and "/" must be refused before the replacement below, after which they would look the
    // same as converted characters. A remainder of 1 cannot occur, since one character holds only
    // 6 bits.
    if (standard.find('=') != std::string::npos || standard.find_first_of("+/") != std::string::npos ||
        standard.size() % 4 == 1) {
      return std::nullopt;
    }
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // Six characters get two "=", and a multiple of four gets none.
    standard.append((4 - standard.size() % 4) % 4, '=');
  } else if (standard.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char c = standard[i];
    bool alpha = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and the branch below refuses anything that
      // follows it, such as "AB=C".
      if (i + 2 < standard.size()) {
        return std::nullopt;
      }
      ++padding;
    } else if (!alpha || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" returns 3, and taking off the 2 leaves
  // the single real byte.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters, so 4 bytes need 8. The closing NUL that
  // EVP_EncodeBlock writes lands on the string's own terminator.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Empty text decodes to an empty string, not to a failure; both letter cases are accepted.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The first port is required and the second may be left out: "1000:2000" and "1000:" pass, ":2000"
// and "1000" do not.
bool valid_port_range(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  auto port = [](std::string_view p, bool may_be_empty) {
    if (p.empty()) {
      return may_be_empty;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The end test also refuses a second colon, since "1:2:3" leaves "2:3" as the second port.
    return ec == std::errc() && end == p.data() + p.size() && value <= 65535;
  };
  return port(text.substr(0, colon), false) && port(text.substr(colon + 1), true);
}

}  // namespace brisvane::lab
