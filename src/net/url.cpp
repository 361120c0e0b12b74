/*
 * Turns URL text into a Url of scheme, host, port and request target, resolves references against
 * such a Url, and percent-encodes text for queries. parse_url cuts its input from left to right
 * into views, checks each part, and throws InvalidUrlError at the first that does not fit.
 * resolve_url hands references with a scheme or a leading "//" to parse_url and for the others
 * replaces just the target of a copy of the base. Both build the target through encode_target, so
 * it begins with "/" and holds no fragment, space or control byte.
 */
#include "net/url.h"

#include "core/errors.h"
#include "core/ip_literal.h"
#include "core/text.h"

#include <charconv>

namespace brisvane::net {

namespace {

constexpr std::size_t MAX_QUOTED_CHARS = 200;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// The URL as a message may quote it: valid UTF-8, not endlessly long.
std::string quoted(std::string_view text) {
  // A UTF-8 character takes at most four bytes, so 800 bytes are enough for 200 characters, and a
  // huge input is not decoded whole just to be cut down.
  std::string shown = text::decode_utf8_lossy(text.substr(0, MAX_QUOTED_CHARS * 4));
  shown.resize(text::utf8_prefix_bytes(shown, MAX_QUOTED_CHARS));
  if (shown.size() < text.size()) {
    shown += "…";
  }
  return "«" + shown + "»";
}

[[noreturn]] void invalid(std::string_view what, std::string_view url) {
  throw InvalidUrlError(std::string(what) + ": " + quoted(url));
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Bytes a request line cannot carry as they are.
bool needs_encoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) {
    return true;
  }
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

void append_encoded(std::string& out, unsigned char c) {
  out += '%';
  out += HEX_DIGITS[c >> 4];
  out += HEX_DIGITS[c & 0x0f];
}

std::string encode_target(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 1);
  // An empty path becomes "/", and a bare query gets a path in front of it: "?q=1" turns into
  // "/?q=1".
  if (raw.empty() || raw.front() != '/') {
    out += '/';
  }
  for (char c : raw) {
    if (needs_encoding(static_cast<unsigned char>(c))) {
      append_encoded(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

bool is_c0_or_blank(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
  // text at the ends would be trimmed as if it were blank.
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trim_controls(std::string_view text) {
  while (!text.empty() && is_c0_or_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_c0_or_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The scheme's length when `text` begins with one followed by ":".
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) {
    return 0;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      return i;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

// An empty name passes here; parse_url rejects it separately. Non-ASCII names fail, so an
// international name has to arrive in its ASCII form.
bool valid_reg_name(std::string_view host) {
  for (char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

// RFC 3986 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./") || path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // The slash after the dots stays in the input, while the last segment leaves the output: for
      // "/a/b/../c" the output goes from "/a/b" to "/a", then takes "/c" to give "/a/c". With
      // nothing left to drop, the output stays empty, so extra ".." cannot climb above the root.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search starts at 1 to step over the segment's own leading slash; at least one
      // character is taken each time, so the loop ends.
      const std::size_t next = path.find('/', 1);
      const std::size_t take = next == std::string_view::npos ? path.size() : next;
      out.append(path.substr(0, take));
      path.remove_prefix(take);
    }
  }
  return out;
}

}  // namespace

std::string Url::host_port() const {
  std::string out;
  out.reserve(host.size() + 8);
  if (host_is_ipv6()) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string Url::authority() const {
  if (!has_default_port()) {
    return host_port();
  }
  return host_is_ipv6() ? "[" + host + "]" : host;
}

std::string Url::text() const {
  std::string out(scheme_name());
  out += "://";
  out += authority();
  out += target;
  return out;
}

Url parse_url(std::string_view original) {
  const std::string_view text = trim_controls(original);
  const std::size_t scheme_end = scheme_length(text);
  // "localhost:80" reads as a scheme named "localhost" and is turned away here because "://" does
  // not follow.
  if (scheme_end == 0 || text.substr(scheme_end, 3) != "://") {
    invalid("не адрес URL", original);
  }
  Url url;
  const std::string scheme = text::ascii_lower(text.substr(0, scheme_end));
  if (scheme == "http") {
    url.scheme = Scheme::Http;
  } else if (scheme == "https") {
    url.scheme = Scheme::Https;
  } else {
    invalid("неподдерживаемая схема «" + text::decode_utf8_lossy(scheme) + "»", original);
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // The authority must be cut off first, so that an "@" or ":" in the path or query is not taken
  // for part of it.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information is dropped, not kept in the Url. The last "@" counts, so "u:p@q@host" leaves
  // "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      invalid("неверный адрес IPv6 в URL", original);
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        invalid("неверный адрес в URL", original);
      }
      port_text = after.substr(1);
    }
    // The address alone, no zone: the host goes into the Host header, and
    // a "%" there would carry anything after it.
    if (host.find('%') != std::string_view::npos || !ip_literal::is_ipv6_address(host)) {
      invalid("неверный адрес IPv6 в URL", original);
    }
  } else {
    // An IPv6 address without brackets fails: "::1" splits at its last colon into host ":" and
    // port "1", and valid_reg_name refuses the colon.
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
    }
    if (!valid_reg_name(host)) {
      invalid("неверное имя узла в URL", original);
    }
  }
  if (host.empty()) {
    invalid("в URL нет имени узла", original);
  }
  // IPv6 hosts are stored without brackets; host_port() and authority() put them back.
  url.host = text::ascii_lower(host);

  url.port = url.scheme == Scheme::Https ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses "80a", the error code a number too large for unsigned, and the range
    // check 0 and 65536, so the narrowing below loses nothing.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535 ||
        !text::is_ascii_digits(port_text)) {
      invalid("неверный порт в URL", original);
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  rest = rest.substr(0, rest.find('#'));
  url.target = encode_target(rest);
  return url;
}

Url resolve_url(const Url& base, std::string_view original) {
  std::string_view ref = trim_controls(original);
  ref = ref.substr(0, ref.find('#'));
  if (scheme_length(ref) != 0) {
    return parse_url(ref);
  }
  if (ref.starts_with("//")) {
    return parse_url(std::string(base.scheme_name()) + ":" + std::string(ref));
  }
  const std::string_view base_target = base.target;
  const std::size_t base_query = base_target.find('?');
  const std::string_view base_path = base_target.substr(0, base_query);

  std::string target;
  // A reference of nothing but a fragment is empty by now too, and keeps the base's path and
  // query.
  if (ref.empty()) {
    target = base_target;
  } else if (ref.front() == '?') {
    target = std::string(base_path) + std::string(ref);
  } else {
    // The query is set aside before merging, so that "../" inside it is not treated as a path
    // segment.
    const std::size_t query = ref.find('?');
    const std::string_view ref_path = ref.substr(0, query);
    const std::string_view ref_query = query == std::string_view::npos ? std::string_view() : ref.substr(query);
    std::string merged;
    if (ref_path.starts_with('/')) {
      merged = ref_path;
    } else {
      const std::size_t slash = base_path.rfind('/');
      // The base's last segment gives way to the reference: "/a/b" with "c" makes "/a/c". If there
      // were no slash, npos + 1 wraps to 0 and the prefix is empty.
      merged = std::string(base_path.substr(0, slash + 1)) + std::string(ref_path);
    }
    target = remove_dot_segments(merged);
    if (target.empty() || target.front() != '/') {
      target.insert(target.begin(), '/');
    }
    target += ref_query;
  }
  Url url = base;
  url.target = encode_target(target);
  return url;
}

// Unlike encode_target, this escapes "%" as well unless `keep` lists it, so text must be encoded
// just once: "%20" would become "%2520".
std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      append_encoded(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Each pair adds at least its "=", so an empty output means the first pair even when names are
    // empty. Order and repeated names are kept.
    if (!out.empty()) {
      out += '&';
    }
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

}  // namespace brisvane::net
