#pragma once
// Text helpers shared by the readers and the stores. Every text in the system
// is UTF-8; bytes from outside are made valid (invalid sequences become
// U+FFFD) before they enter records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::text {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;
// Valid UTF-8 copy; each maximal invalid subsequence becomes one U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);
// Length of the valid UTF-8 sequence that starts at bytes[at], or 0 when
// none does there.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) noexcept;
// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t code_point);

// Unicode white space at both ends removed (the same set as Python's str.strip()).
[[nodiscard]] std::string_view strip(std::string_view text) noexcept;
// Lines split at every line break: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL,
// U+2028 and U+2029; the breaks themselves are dropped.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);
// The pieces between the separators, empty ones too: n separators give n + 1
// pieces, and an empty text one empty piece (unlike split_lines).
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);
// Byte length of the first `count` code points of valid UTF-8.
[[nodiscard]] std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) noexcept;

[[nodiscard]] std::string ascii_lower(std::string_view text);
// Letters of the Latin (ASCII, Latin-1, Latin Extended-A), Greek and Cyrillic
// alphabets lower-cased, the alphabets host names of public lists are
// written in; other characters stay as they are (so does a final sigma).
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool is_ascii_digits(std::string_view text) noexcept;  // non-empty, 0-9 only
// The value of one hexadecimal digit (either case), or -1.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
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

// An integer as a script would read it from text: blanks around it, an
// optional sign, digits with single underscores between them.
[[nodiscard]] std::optional<std::int64_t> parse_int(std::string_view text) noexcept;

// Outside text made safe to log or print: valid UTF-8 (bad bytes become
// U+FFFD), and every control character (C0, DEL, C1) and bidirectional
// formatting character (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069)
// written as an escape ("\n", "\r", "\t", "\x1b", "\u0085", "\u202e"), so
// that a URL or a server's words can neither forge a log line nor drive or
// reorder the terminal.
[[nodiscard]] std::string printable(std::string_view text);
// JSON text (as dump_json writes it: C0 controls escaped, valid UTF-8) with
// the C1 controls and the bidirectional formatting characters above written
// as \uXXXX escapes too: the same value, safe on a terminal.
[[nodiscard]] std::string printable_json(std::string_view json);

// The text with credentials masked as "***": the user information of every
// URL in it ("https://***@host/...") and the values of query parameters that
// look secret, by name (token, key, password, ...) or by form (a long run of
// letters mixed with digits).
[[nodiscard]] std::string redact_secrets(std::string_view text);

// The shortest text that reads back as the same double, in the form the JSON
// files use: 120.0, 0.5, 1e-05, 1e+16 (a real always shows it is one).
[[nodiscard]] std::string format_real(double value);

}  // namespace brisvane::text
