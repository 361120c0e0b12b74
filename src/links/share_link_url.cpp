#include "links/share_link_url.h"

#include "core/ip_literal.h"
#include "core/text.h"

#include <algorithm>
#include <array>

namespace brisvane::parsers {

namespace {

using text::hex_digit_value;

// Links rarely carry more; the list of parameters then grows once.
constexpr std::size_t TYPICAL_PARAMS = 16;

bool is_ascii(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x80;
}

// Decodes one run of ASCII text onto the end of `out`, then repairs what it
// appended when the escapes spelled invalid UTF-8.
void decode_ascii_run(std::string& out, std::string_view run, PlusSign plus) {
  const std::size_t start = out.size();
  bool escaped = false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const char c = run[i];
    if (c == '%' && i + 2 < run.size()) {
      const int hi = hex_digit_value(run[i + 1]);
      const int lo = hex_digit_value(run[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>((hi << 4) | lo);
        escaped = true;
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plus == PlusSign::AsBlank) ? ' ' : c;
  }
  if (escaped) {
    const std::string_view appended = std::string_view(out).substr(start);
    if (!text::is_valid_utf8(appended)) {
      std::string repaired = text::decode_utf8_lossy(appended);
      out.resize(start);
      out += repaired;
    }
  }
}

// Characters outside ASCII whose compatibility (NFKC) form holds one of
// "/?#@:", such as U+2100 ("a/c") or the full-width colon. An authority with
// one of them would name a different host once normalised, so URL readers
// refuse it.
constexpr std::array<char32_t, 19> NFKC_DELIMITERS = {
    0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106, 0x2A74, 0xFE13, 0xFE16,
    0xFE55, 0xFE56, 0xFE5F, 0xFE6B, 0xFF03, 0xFF0F, 0xFF1A, 0xFF1F, 0xFF20,
};

bool has_nfkc_delimiter(std::string_view authority) {
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const auto lead = static_cast<unsigned char>(authority[i]);
    // Every code point in the table takes three bytes in UTF-8.
    if (lead != 0xE2 && lead != 0xEF) {
      continue;
    }
    if (i + 2 >= authority.size()) {
      break;
    }
    const char32_t cp = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(authority[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(authority[i + 2]) & 0x3Fu);
    if (std::find(NFKC_DELIMITERS.begin(), NFKC_DELIMITERS.end(), cp) != NFKC_DELIMITERS.end()) {
      return true;
    }
  }
  return false;
}

bool is_hex_digit(char c) noexcept {
  return hex_digit_value(c) >= 0;
}

bool is_bracketed_host(std::string_view host) {
  if (!host.empty() && host.front() == 'v') {
    // IPvFuture: "v", hex digits, ".", anything.
    std::size_t i = 1;
    while (i < host.size() && is_hex_digit(host[i])) {
      ++i;
    }
    return i > 1 && i + 1 < host.size() && host[i] == '.';
  }
  return ip_literal::is_ipv6_address(host);
}

bool is_scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Host text lower-cased up to an IPv6 zone, which keeps its case.
std::string lower_host(std::string_view host) {
  const std::size_t zone = host.find('%');
  std::string out = text::lower(host.substr(0, zone));
  if (zone != std::string_view::npos) {
    out.append(host.substr(zone));
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text, PlusSign plus) {
  if (text.find('%') == std::string_view::npos &&
      (plus == PlusSign::Keep || text.find('+') == std::string_view::npos)) {
    return std::string(text);
  }
  // Room for exactly the decoded text (unless a repair makes it longer): a
  // label is kept for the life of its node, and flags spelled in escapes
  // take three times their bytes.
  std::size_t escapes = 0;
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    if (text[at] == '%' && hex_digit_value(text[at + 1]) >= 0 && hex_digit_value(text[at + 2]) >= 0) {
      ++escapes;
      at += 2;
    }
  }
  std::string out;
  out.reserve(text.size() - 2 * escapes);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    if (is_ascii(text[i])) {
      while (end < text.size() && is_ascii(text[end])) {
        ++end;
      }
      decode_ascii_run(out, text.substr(i, end - i), plus);
    } else {
      while (end < text.size() && !is_ascii(text[end])) {
        ++end;
      }
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

LinkParams LinkParams::from_query(std::string_view query) {
  LinkParams params;
  if (query.empty()) {
    return params;
  }
  params.entries_.reserve(TYPICAL_PARAMS);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) {
      end = query.size();
    }
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && equals + 1 < piece.size()) {
      // A name met again stays in the list, behind its first value, which is
      // the one lookups find: checking on each insert would make a hostile
      // link of many names take quadratic time.
      const std::string_view name = params.decoded(piece.substr(0, equals));
      params.entries_.emplace_back(name, params.decoded(piece.substr(equals + 1)));
    }
    start = end + 1;
  }
  return params;
}

std::string_view LinkParams::decoded(std::string_view piece) {
  if (piece.find('%') == std::string_view::npos && piece.find('+') == std::string_view::npos) {
    return piece;
  }
  storage_.push_front(percent_decode(piece, PlusSign::AsBlank));
  return storage_.front();
}

void LinkParams::add(std::string_view name, std::string_view value) {
  if (entries_.empty()) {
    entries_.reserve(TYPICAL_PARAMS);  // the vmess reader adds its eight one by one
  }
  if (!contains(name)) {
    entries_.emplace_back(name, value);
  }
}

namespace {

// Names are looked up a dozen times a link among a dozen parameters; most
// differ in length or first letter, which settles them without a memcmp call.
bool same_name_exactly(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a == b));
}

}  // namespace

bool LinkParams::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [name](const auto& entry) { return same_name_exactly(entry.first, name); });
}

std::string_view LinkParams::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (same_name_exactly(key, name)) {
      return value;
    }
  }
  return {};
}

std::optional<std::string_view> ShareLink::user_name() const {
  if (!user) {
    return std::nullopt;
  }
  return user->substr(0, user->find(':'));
}

std::string_view without_tabs_and_breaks(std::string_view uri, std::string& storage) {
  const auto unsafe = [](char c) { return c == '\t' || c == '\r' || c == '\n'; };
  if (uri.find('\t') == std::string_view::npos && uri.find('\r') == std::string_view::npos &&
      uri.find('\n') == std::string_view::npos) {
    return uri;
  }
  storage.clear();
  storage.reserve(uri.size());
  for (const char c : uri) {
    if (!unsafe(c)) {
      storage += c;
    }
  }
  return storage;
}

std::variant<ShareLink, Unreadable> split_share_link(std::string_view uri) {
  std::string_view rest = uri;
  const std::size_t colon = uri.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((uri[0] >= 'a' && uri[0] <= 'z') || (uri[0] >= 'A' && uri[0] <= 'Z')) &&
      std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    rest = uri.substr(colon + 1);
  }
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    const auto delimiter =
        std::find_if(rest.begin() + 2, rest.end(), [](char c) { return c == '/' || c == '?' || c == '#'; });
    const std::size_t end =
        delimiter == rest.end() ? std::string_view::npos : static_cast<std::size_t>(delimiter - rest.begin());
    authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool open = authority.find('[') != std::string_view::npos;
    const bool close = authority.find(']') != std::string_view::npos;
    if (open != close) {
      return Unreadable{"скобки адреса IPv6 без пары"};
    }
    if (open) {
      std::string_view bracketed = authority.substr(authority.find('[') + 1);
      bracketed = bracketed.substr(0, bracketed.find(']'));
      if (!is_bracketed_host(bracketed)) {
        return Unreadable{"в скобках не адрес IPv6"};
      }
    }
  }
  ShareLink link;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    link.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    link.query = rest.substr(question + 1);
  }
  if (has_nfkc_delimiter(authority)) {
    return Unreadable{"в адресе знаки, равные разделителям URL"};
  }

  std::string_view host_and_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    link.user = authority.substr(0, at);
    host_and_port = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port_text;
  if (const std::size_t open = host_and_port.find('['); open != std::string_view::npos) {
    const std::string_view bracketed = host_and_port.substr(open + 1);
    const std::size_t close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != std::string_view::npos) {
      const std::string_view after = bracketed.substr(close + 1);
      const std::size_t port_colon = after.find(':');
      port_text = port_colon == std::string_view::npos ? std::string_view() : after.substr(port_colon + 1);
    }
  } else {
    const std::size_t port_colon = host_and_port.find(':');
    host = host_and_port.substr(0, port_colon);
    port_text = port_colon == std::string_view::npos ? std::string_view() : host_and_port.substr(port_colon + 1);
  }
  link.host = lower_host(host);
  if (!port_text.empty()) {
    if (!text::is_ascii_digits(port_text)) {
      return Unreadable{"порт не число"};
    }
    link.port = port_from_digits(port_text);
    if (!link.port) {
      return Unreadable{"порт вне 0..65535"};
    }
  }
  return link;
}

std::optional<int> port_from_digits(std::string_view digits) noexcept {
  if (!text::is_ascii_digits(digits)) {
    return std::nullopt;
  }
  const std::size_t significant = digits.find_first_not_of('0');
  if (significant == std::string_view::npos) {
    return 0;
  }
  if (digits.size() - significant > 5) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : digits.substr(significant)) {
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? std::optional<int>(value) : std::nullopt;
}

}  // namespace brisvane::parsers
