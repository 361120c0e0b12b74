#pragma once
// Text of outside answers in the charsets they declare, turned into UTF-8.
// Decoding follows Python's codecs with the "replace" error handler: every
// byte (or truncated sequence) that the charset cannot decode becomes one
// U+FFFD, and everything else decodes exactly as Python would.

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::net {

enum class Charset {
  Utf8,
  Ascii,
  Latin1,
  Windows1252,
  Windows1251,
  Koi8R,
  Koi8U,
  Cp866,
  Iso8859_5,
  Utf16,  // byte order from a BOM (which is dropped), else little-endian
  Utf16Le,
  Utf16Be,
};

// The charset a label names ("UTF-8", "windows-1251", "koi8_r", "latin1",
// "IBM866", "\"utf-16\"" ...), compared without regard to case, blanks,
// quotes, "-" or "_"; no value for a label this does not know.
[[nodiscard]] std::optional<Charset> find_charset(std::string_view label);

// `bytes` decoded from `charset` into valid UTF-8.
[[nodiscard]] std::string decode_to_utf8(std::string_view bytes, Charset charset);

}  // namespace brisvane::net
