#pragma once
// Base64 encoding for the tests, the lab and the benchmarks, which write the
// texts the readers take apart: subscription blobs, share links, keys.

#include <string>
#include <string_view>

namespace brisvane::testing {

// Standard Base64 with its padding (RFC 4648, section 4).
[[nodiscard]] inline std::string base64(std::string_view bytes) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t rest = bytes.size() - i;
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest > 1) {
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    if (rest > 2) {
      group |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += rest > 1 ? ALPHABET[(group >> 6) & 63] : '=';
    out += rest > 2 ? ALPHABET[group & 63] : '=';
  }
  return out;
}

// The URL-safe alphabet without padding (section 5), as SIP002 links and
// REALITY keys write it.
[[nodiscard]] inline std::string base64_url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  for (char& c : out) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

}  // namespace brisvane::testing
