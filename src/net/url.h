#pragma once
// Absolute http and https URLs split into what a request needs, and the
// resolution of a redirect's Location against the URL that sent it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::net {

enum class Scheme { Http, Https };

struct Url {
  Scheme scheme = Scheme::Http;
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 80;
  std::string target;  // path and query as sent in the request line; begins with "/"

  [[nodiscard]] std::string_view scheme_name() const { return scheme == Scheme::Https ? "https" : "http"; }
  [[nodiscard]] bool has_default_port() const { return port == (scheme == Scheme::Https ? 443 : 80); }
  [[nodiscard]] bool host_is_ipv6() const { return host.find(':') != std::string::npos; }
  // host:port with brackets around IPv6, the form of CONNECT targets.
  [[nodiscard]] std::string host_port() const;
  // The Host header's value: host_port() without a default port.
  [[nodiscard]] std::string authority() const;
  // scheme://authority/target.
  [[nodiscard]] std::string text() const;
};

// Splits an absolute URL. Blanks and control characters around it are
// ignored; user information is dropped (never sent); the fragment is
// dropped; bytes that may not appear in a request line (blanks, controls,
// non-ASCII, quotes) are percent-encoded. Throws InvalidUrlError for text
// that is not an absolute URL, a scheme other than http and https, an empty
// or malformed host, or a port outside 1-65535.
[[nodiscard]] Url parse_url(std::string_view text);

// The URL a Location value points to, relative to `base` (absolute,
// scheme-relative, absolute-path, relative-path or query-only references,
// with "." and ".." segments removed). Throws InvalidUrlError.
[[nodiscard]] Url resolve_url(const Url& base, std::string_view reference);

// Every byte but the unreserved ones (letters, digits, "-._~") and those in
// `keep` as %XX.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep = {});
// "k1=v1&k2=v2" with names and values percent-encoded, in the given order.
[[nodiscard]] std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace brisvane::net
