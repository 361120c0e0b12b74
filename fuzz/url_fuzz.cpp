// libFuzzer target for URL splitting: any bytes, read as an absolute URL, as
// a Location against a fixed base and through the percent encoder, must
// never crash or throw anything but InvalidUrlError. A URL that parses
// names a host and a port, carries a request target a request line can
// hold, and reads back from its own text as the same URL.

#include "core/errors.h"
#include "net/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using brisvane::net::Url;

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.target == b.target;
}

// Bytes that would split or bend a request line.
bool line_safe(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      return false;
    }
  }
  return true;
}

void check(const Url& url) {
  if (url.host.empty() || url.port == 0 || !url.target.starts_with('/') || !line_safe(url.target) ||
      url.target.find('#') != std::string::npos) {
    std::abort();
  }
  const std::string text = url.text();
  if (!line_safe(text) || !same(brisvane::net::parse_url(text), url)) {
    std::abort();
  }
}

std::optional<Url> parsed(std::string_view text) {
  try {
    return brisvane::net::parse_url(text);
  } catch (const brisvane::InvalidUrlError&) {
    return std::nullopt;
  }
}

std::optional<Url> resolved(const Url& base, std::string_view reference) {
  try {
    return brisvane::net::resolve_url(base, reference);
  } catch (const brisvane::InvalidUrlError&) {
    return std::nullopt;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;  // the encoder writes upper-case digits only
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The encoder's output holds only unreserved bytes, kept ones and %XX, and
// decodes back to the input.
void check_encoding(std::string_view input, std::string_view keep) {
  const std::string encoded = brisvane::net::percent_encode(input, keep);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%' && keep.find('%') == std::string_view::npos) {
      if (i + 2 >= encoded.size()) {
        std::abort();
      }
      const int high = hex_value(encoded[i + 1]);
      const int low = hex_value(encoded[i + 2]);
      if (high < 0 || low < 0) {
        std::abort();
      }
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      decoded += c;
    } else {
      std::abort();
    }
  }
  if (decoded != input) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const std::optional<Url> url = parsed(input)) {
    check(*url);
  }
  static const Url base = brisvane::net::parse_url("https://base.example:8443/dir/sub/page?query=1");
  if (const std::optional<Url> url = resolved(base, input)) {
    check(*url);
  }
  check_encoding(input, {});
  check_encoding(input, "/:=&");
  return 0;
}
