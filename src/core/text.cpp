/*
 * Handles text as bytes that may not be valid UTF-8: checks and repairs it, trims, splits and
 * lower-cases it, converts numbers, and prepares text for terminals and logs. utf8_sequence
 * decides what is valid; trimming, line splitting and lower-casing reach it through code_point_at
 * or last_code_point, while valid_until puts shortcuts in front of it that must accept nothing it
 * would refuse. strip, split and split_lines return views into the caller's text, which must
 * outlive them. No mutable state is shared between calls.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace brisvane::text {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when invalid;
// `maximal` receives how many bytes form the maximal invalid subpart.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& maximal) noexcept {
  // Plain char may be signed; without the cast a lead byte such as 0xC3 could compare as a
  // negative number.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  maximal = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  // lo and hi bound only the first continuation byte. 0xA0 after E0 and 0x90 after F0 shut out
  // forms longer than needed, 0x9F after ED shuts out the surrogates, and 0x8F after F4 stops at
  // U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (lead == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      maximal = k;
      return 0;
    }
    const unsigned char c = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      // k equals the number of bytes that were still good. E2 82 41 fails at k = 2, so two bytes
      // form the bad part and 41 is read afresh.
      maximal = k;
      return 0;
    }
  }
  return need + 1;
}

// `length` must be the nonzero result of utf8_sequence for the same i; nothing is checked again
// here.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t length) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  switch (length) {
    case 1:
      return byte(i);
    case 2:
      return ((byte(i) & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
    case 3:
      return ((byte(i) & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    default:
      return ((byte(i) & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
             (byte(i + 3) & 0x3Fu);
  }
}

bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_break(char32_t c) noexcept {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// Code point at i in possibly invalid UTF-8; an invalid byte reads as U+FFFD of length 1.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) noexcept {
  // `maximal` is dropped, so callers step through a broken sequence byte by byte: a lone E2 82
  // reads as two U+FFFD here, while decode_utf8_lossy turns it into one.
  std::size_t maximal = 0;
  length = utf8_sequence(text, i, maximal);
  if (length == 0) {
    length = 1;
    return 0xFFFD;
  }
  return decode_at(text, i, length);
}

// Length of the code point that ends at `end` (exclusive), 0 if none is valid.
std::size_t last_code_point(std::string_view text, std::size_t end, char32_t& out) noexcept {
  // Tries starts one to four bytes back and accepts only a sequence of exactly that length. For D0
  // 96 the try at 96 gives 0 and the try at D0 gives 2, which matches.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    std::size_t maximal = 0;
    if (utf8_sequence(text, start, maximal) == back) {
      out = decode_at(text, start, back);
      return back;
    }
  }
  return 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) noexcept {
  std::size_t maximal = 0;
  return utf8_sequence(bytes, at, maximal);
}

namespace {

// Where the first invalid sequence at or after `i` begins, or the size;
// `maximal` gets the bytes of that sequence's maximal part.
std::size_t valid_until(std::string_view bytes, std::size_t i, std::size_t& maximal) noexcept {
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: most text here is ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      // memcpy allows a read at any alignment, and since the mask tests the top bit of all eight
      // bytes alike, byte order does not matter.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    if (i >= bytes.size()) {
      break;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The usual letters outside ASCII (two bytes: Cyrillic, Latin; three:
    // most scripts and symbols) without the general check; the lead bytes
    // taken here allow every continuation byte.
    const auto continues = [&](std::size_t k) {
      return i + k < bytes.size() && (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    };
    if (lead >= 0xC2 && lead <= 0xDF && continues(1)) {
      i += 2;
      continue;
    }
    if (((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) && continues(1) && continues(2)) {
      i += 3;
      continue;
    }
    // Four bytes from U+10000 (emoji, flags); F0 must not encode less.
    if (lead == 0xF0 && continues(1) && static_cast<unsigned char>(bytes[i + 1]) >= 0x90 && continues(2) &&
        continues(3)) {
      i += 4;
      continue;
    }
    // Leads E0, ED and F1 to F4, which the shortcuts leave out, and all broken input end up here.
    // `maximal` has a meaning for the caller only when the returned offset lies before the end.
    const std::size_t length = utf8_sequence(bytes, i, maximal);
    if (length == 0) {
      return i;
    }
    i += length;
  }
  return bytes.size();
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t maximal = 0;
  return valid_until(bytes, 0, maximal) == bytes.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::size_t maximal = 0;
  std::size_t bad = valid_until(bytes, 0, maximal);
  if (bad == bytes.size()) {
    return std::string(bytes);
  }
  // Valid runs are copied whole: a large text with a few bad bytes costs
  // little more than its copy, in room for the text and a few
  // replacements (a text of much junk grows as it must).
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16 + 16);
  std::size_t i = 0;
  // `bad` is the end of the valid run that starts at i. For "a", FF, "b" it is 1: "a" and one
  // U+FFFD are written, i becomes 2, the next `bad` is 3, the size, and "b" ends the text.
  // `maximal` is at least 1 after a bad spot, so the loop moves on.
  while (true) {
    out.append(bytes.data() + i, bad - i);
    if (bad == bytes.size()) {
      return out;
    }
    out.append("\xEF\xBF\xBD", 3);
    i = bad + maximal;
    bad = valid_until(bytes, i, maximal);
  }
}

// c must be a code point up to U+10FFFF and no surrogate, or the output is not valid UTF-8. U+0416
// gives D0 96: 0x416 >> 6 is 0x10, and the low six bits are 0x16.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view strip(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto c = static_cast<unsigned char>(text[begin]);
    if (c < 0x80) {
      if (!is_space(c)) {
        break;
      }
      ++begin;
      continue;
    }
    std::size_t length = 0;
    // An invalid byte reads as U+FFFD, which is no space, so trimming stops there and the byte is
    // kept.
    if (!is_space(code_point_at(text, begin, length))) {
      break;
    }
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!is_space(c)) {
        break;
      }
      --end;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = last_code_point(text, end, cp);
    // Length 0 means the tail is not valid UTF-8 and stays. The comparison with `begin` keeps the
    // code point from reaching back into what the first loop has trimmed.
    if (length == 0 || end - length < begin || !is_space(cp)) {
      break;
    }
    end -= length;
  }
  return text.substr(begin, end - begin);
}

// Empty pieces are kept: "a,,b" gives three pieces, "a," gives two, and empty text gives one empty
// piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A break ends a line and does not open a new one: "a\n" is one line, "a\n\nb" is three with an
// empty one between, and empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Line feeds are nearly all the breaks; one allocation instead of many.
  std::size_t feeds = 0;
  const char* const end = text.data() + text.size();
  for (const char* at = text.data(); at != end; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) {
      break;
    }
    ++feeds;
  }
  lines.reserve(feeds + 1);
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII from 0x1F on never breaks a line: eight such bytes at a time
    // (no byte under 0x1F, none from 0x80), then one by one.
    while (i + 8 <= text.size()) {
      constexpr std::uint64_t ONES = 0x0101010101010101ULL;
      constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      // Subtracting 0x1F sets the top bit of a smaller byte, ~word drops bytes whose top bit was
      // set before, and "| word" counts those as hits again. A borrow can mark a neighbour
      // wrongly, but it starts only at a real hit, so the answer for the whole word is right.
      if ((((word - 0x1F * ONES) & ~word) | word) & HIGH) {
        break;
      }
      i += 8;
    }
    // One unsigned comparison covers 0x1F to 0x7F: 0x7F - 0x1F is 0x60, just under the limit, and
    // bytes below 0x1F wrap round to huge values.
    while (i < text.size() && static_cast<unsigned char>(text[i]) - 0x1Fu < 0x61u) {
      ++i;
    }
    if (i >= text.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t cp = c;
    if (c >= 0x80) {
      cp = code_point_at(text, i, length);
    }
    if (!is_line_break(cp)) {
      i += length;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    // CR LF is one break; counted as two it would add an empty line after each line of such a
    // text.
    if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      length = 2;
    }
    i += length;
    start = i;
  }
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  }
  return lines;
}

// Cutting the text at the returned offset does not split a valid code point. A one-byte letter
// followed by a two-byte one gives 3 for a count of 2; an invalid byte counts as one, and a count
// beyond the text gives its size.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) noexcept {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::size_t length = 0;
    code_point_at(text, i, length);
    i += length;
  }
  return i;
}

namespace {

char32_t lower_letter(char32_t c) noexcept {
  // In these blocks capitals and small letters alternate, and the parity of the capitals differs:
  // 0x100 is a capital and 0x101 its small form, while 0x139 is a capital and 0x13A its small
  // form.
  const auto pair_lower = [c](char32_t first, char32_t last, bool even_upper) {
    return c >= first && c <= last && ((c % 2 == 0) == even_upper);
  };
  if (c >= 'A' && c <= 'Z')
    return c + 32;
  if (c < 0xC0)
    return c;
  // 0xD7 is the multiplication sign, in the middle of the capitals; adding 32 would turn it into
  // the division sign.
  if (c <= 0xDE)
    return c == 0xD7 ? c : c + 32;
  if (pair_lower(0x100, 0x12F, true) || pair_lower(0x132, 0x137, true) || pair_lower(0x139, 0x148, false) ||
      pair_lower(0x14A, 0x177, true) || pair_lower(0x179, 0x17E, false)) {
    return c + 1;
  }
  if (c == 0x178)
    return 0xFF;
  if (c == 0x386)
    return 0x3AC;
  if (c >= 0x388 && c <= 0x38A)
    return c + 37;
  if (c == 0x38C)
    return 0x3CC;
  if (c == 0x38E || c == 0x38F)
    return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F)
    return c + 80;
  if (c >= 0x410 && c <= 0x42F)
    return c + 32;
  if (c == 0x4C0)
    return 0x4CF;
  if (pair_lower(0x460, 0x481, true) || pair_lower(0x48A, 0x4BF, true) || pair_lower(0x4C1, 0x4CE, false) ||
      pair_lower(0x4D0, 0x52F, true)) {
    return c + 1;
  }
  // Letters outside the Latin, Greek and Cyrillic ranges above are returned unchanged.
  return c;
}

}  // namespace

// The result has as many bytes as the input, so offsets in one fit the other: the letters changed
// outside ASCII all take two bytes before and after. A new mapping that changes the encoded length
// would end that.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      ++i;
      continue;
    }
    std::size_t length = 0;
    const char32_t c = code_point_at(text, i, length);
    // A genuine U+FFFD in the text decodes to the same value as an invalid byte; only the second
    // test tells them apart.
    if (c == 0xFFFD && utf8_sequence_length(text, i) == 0) {
      out += text[i];  // an invalid byte passes through untouched
    } else {
      append_utf8(out, lower_letter(c));
    }
    i += length;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Bytes outside ASCII must be identical; only A to Z and a to z are matched across case.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

bool is_ascii_digits(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts blanks around the number, one sign and single underscores between digits: " -1_000 "
// gives -1000. "1__0", "_1", "- 5" and an empty text give no value.
std::optional<std::int64_t> parse_int(std::string_view raw) noexcept {
  std::string_view s = strip(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  char previous = 0;
  for (char c : s) {
    if (c == '_') {
      if (previous == '_') {
        return std::nullopt;
      }
    } else if (c >= '0' && c <= '9') {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checked before the multiplication, so `value` cannot pass 2^63. That bound is one above
      // the largest int64, to let the digits of the smallest one through: 922337203685477580
      // followed by 8 is accepted, followed by 9 it is not.
      if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1 - digit) / 10) {
        return std::nullopt;
      }
      value = value * 10 + digit;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 2^63 itself is valid only with a minus sign.
  if (!negative && value > limit) {
    return std::nullopt;
  }
  // Negating while still unsigned avoids signed overflow: 0 - 2^63 is 2^63 again in 64 bits, and
  // the cast makes it the smallest int64.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Writes the shortest digits that read back as the same double, and always shows a point or an
// exponent, so that the text still looks like a real number: 5 becomes "5.0". The scientific form
// from to_chars is taken apart into digits and exponent and laid out anew.
std::string format_real(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  if (value == 0.0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = sci.front() == '-';
  if (negative) {
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits d1d2... = 0.d1d2... x 10^point
  std::string out = negative ? "-" : "";
  // Exponents from -4 to 15 are written out, the others in scientific form: 0.0001 has point -3
  // and stays "0.0001", 0.00001 has point -4 and becomes "1e-05", and 1e16 has point 17 and
  // becomes "1e+16".
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
      out += '0';
    }
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace brisvane::text

namespace brisvane::text {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The code point of a C1 control (U+0080..U+009F, 0xC2 0x80..0x9F in UTF-8)
// or of a bidirectional formatting character (U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069, 0xE2 0x80|0x81 ...) that starts at
// text[at] of valid UTF-8, and its length; none for anything else. Either
// kind reorders or drives what a terminal shows.
std::optional<std::pair<char32_t, std::size_t>> terminal_control_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // In valid UTF-8 the byte after C2 is at least 0x80, so only the upper bound needs a test, and
  // for this lead that byte equals the code point: C2 9B is U+009B.
  if (byte(at) == 0xc2 && at + 1 < text.size() && byte(at + 1) < 0xa0) {
    return std::pair{static_cast<char32_t>(byte(at + 1)), std::size_t{2}};
  }
  if (byte(at) != 0xe2 || at + 2 >= text.size() || (byte(at + 1) != 0x80 && byte(at + 1) != 0x81)) {
    return std::nullopt;
  }
  // E2 contributes 0x2000 and the other bytes six bits each: E2 80 AE gives 0x202E, and E2 81 A6
  // gives 0x2000 + 0x40 + 0x26 = 0x2066.
  const char32_t code = 0x2000 + (static_cast<char32_t>(byte(at + 1) & 0x3f) << 6) + (byte(at + 2) & 0x3f);
  const bool bidi = code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
                    (code >= 0x2066 && code <= 0x2069);
  if (!bidi) {
    return std::nullopt;
  }
  return std::pair{code, std::size_t{3}};
}

// Writes exactly four hex digits, so `code` must be below 0x10000; terminal_control_at returns at
// most U+2069.
void append_u_escape(std::string& out, char32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += HEX[(code >> shift) & 0xf];
  }
}

}  // namespace

// Makes one line of visible text. Invalid UTF-8 is repaired first, because terminal_control_at
// relies on valid input. A backslash in the input is not escaped, so a real line feed and a typed
// "\n" look the same and the result cannot be turned back.
std::string printable(std::string_view raw) {
  const std::string valid = is_valid_utf8(raw) ? std::string(raw) : decode_utf8_lossy(raw);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte >= 0x80) {
      if (const auto control = terminal_control_at(valid, i)) {
        append_u_escape(out, control->first);
        // The loop adds the last step itself, hence the minus one.
        i += control->second - 1;
        continue;
      }
    }
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string printable_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (static_cast<unsigned char>(json[i]) >= 0x80) {
      if (const auto control = terminal_control_at(json, i)) {
        append_u_escape(out, control->first);
        i += control->second - 1;
        continue;
      }
    }
    out += json[i];
  }
  return out;
}

namespace {

bool is_secret_name(std::string_view name) {
  static constexpr std::string_view NAMES[] = {
      "token", "key",  "secret", "password", "passwd",  "pass",   "pwd",  "auth", "sig",  "signature",
      "access_token", "api_key", "apikey", "sid", "session", "uuid", "code", "hash", "pin", "credential"};
  const std::string lowered = ascii_lower(name);
  for (std::string_view candidate : NAMES) {
    // A name counts when it equals a candidate or ends in one after '_' or '-': "X-Api-Key"
    // matches through "key", while "monkey" does not. The size comparison comes first because the
    // index of the separator would otherwise wrap below zero.
    if (lowered == candidate || (lowered.size() > candidate.size() && lowered.ends_with(candidate) &&
                                 (lowered[lowered.size() - candidate.size() - 1] == '_' ||
                                  lowered[lowered.size() - candidate.size() - 1] == '-'))) {
      return true;
    }
  }
  return false;
}

// A long run of letters and digits, both present: what generated tokens look like.
bool looks_generated(std::string_view value) {
  if (value.size() < 16) {
    return false;
  }
  bool letter = false;
  bool digit = false;
  for (char c : value) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c != '-' && c != '_' && c != '%' && c != '.' && c != '~' && c != '=') {
      return false;
    }
  }
  // Requiring both kinds leaves long plain words and long plain numbers readable.
  return letter && digit;
}

constexpr std::string_view URL_END = " \t\r\n\"'<>";

// One URL (scheme "://" up to the first blank or quote), masked.
std::string redact_url(std::string_view url) {
  std::string out;
  // The caller must pass a text that contains "://", since the position is used without a check.
  const std::size_t authority = url.find("://") + 3;
  out.append(url.substr(0, authority));
  std::string_view rest = url.substr(authority);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view host_part = rest.substr(0, authority_end);
  // The last '@' is taken, so a password that itself contains '@' is masked whole.
  if (const std::size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    out += "***@";
    out.append(host_part.substr(at + 1));
  } else {
    out.append(host_part);
  }
  if (authority_end == std::string_view::npos) {
    return out;
  }
  rest = rest.substr(authority_end);
  const std::size_t fragment = rest.find('#');
  // The fragment is cut off first, so a '?' inside it is not taken for the start of a query.
  const std::string_view before_fragment = rest.substr(0, fragment);
  const std::size_t query = before_fragment.find('?');
  out.append(before_fragment.substr(0, query));
  if (query != std::string_view::npos) {
    out += '?';
    const std::string_view params = before_fragment.substr(query + 1);
    std::size_t start = 0;
    while (true) {
      const std::size_t amp = params.find('&', start);
      const std::string_view param = params.substr(start, amp == std::string_view::npos ? amp : amp - start);
      const std::size_t equals = param.find('=');
      // The value is masked for its name or for its own look, and the name stays readable:
      // "token=abc&n=1" becomes "token=***&n=1". A parameter without '=' is copied as it is.
      if (equals != std::string_view::npos &&
          (is_secret_name(param.substr(0, equals)) || looks_generated(param.substr(equals + 1)))) {
        out.append(param.substr(0, equals + 1));
        out += "***";
      } else {
        out.append(param);
      }
      if (amp == std::string_view::npos) {
        break;
      }
      out += '&';
      start = amp + 1;
    }
  }
  if (fragment != std::string_view::npos) {
    out.append(rest.substr(fragment));
  }
  return out;
}

}  // namespace

// Copies the text and passes each URL in it through redact_url. Everything before `done` has been
// written to `out` already.
std::string redact_secrets(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  while (true) {
    const std::size_t marker = text.find("://", done);
    if (marker == std::string_view::npos) {
      break;
    }
    // The scheme: letters, digits, "+", "-", "." before "://".
    std::size_t begin = marker;
    // Walks back from the marker, but not past `done`, so text already written is not taken again
    // as part of a scheme.
    while (begin > done && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) != 0 ||
                            text[begin - 1] == '+' || text[begin - 1] == '-' || text[begin - 1] == '.')) {
      --begin;
    }
    // No scheme stands before the marker, so it is copied as plain text; moving `done` past it
    // keeps the next search from finding it again.
    if (begin == marker) {
      out.append(text.substr(done, marker + 3 - done));
      done = marker + 3;
      continue;
    }
    // The search may start at the marker because none of its characters is in URL_END; `end`
    // therefore lies beyond it and each round makes progress. A second "://" inside the same URL,
    // as in a query value, belongs to this piece.
    std::size_t end = text.find_first_of(URL_END, marker);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    out.append(text.substr(done, begin - done));
    out += redact_url(text.substr(begin, end - begin));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace brisvane::text
