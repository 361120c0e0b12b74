#include "links/lenient_base64.h"

#include "core/base64.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace brisvane::parsers {

namespace {

constexpr std::uint8_t SKIP = 0xFF;
constexpr std::uint8_t NON_ASCII = 0xFE;

// Standard alphabet plus the URL-safe "-" and "_", which read as "+" and "/".
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = i >= 0x80 ? NON_ASCII : SKIP;
  }
  for (std::size_t i = 0; i < base64::ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(base64::ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  table['-'] = 62;
  table['_'] = 63;
  return table;
}

constexpr std::array<std::uint8_t, 256> TABLE = make_table();

bool has_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::optional<std::string> decode_lenient_base64(std::string_view raw) {
  // A text with any non-ASCII character fails as a whole, even after the
  // padding that ends decoding; the table marks such bytes, and the rest of
  // the text is checked when decoding stops early.
  const std::string_view text = text::strip(raw);
  // The "=" appended to reach a length divisible by four are not materialised:
  // they can only matter after the last character, where they may complete
  // the final group.
  const std::size_t appended = (4 - text.size() % 4) % 4;

  // Written through a pointer into a buffer sized for the most output the
  // text can give, then cut to what was written.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* next = out.data();
  const auto finish = [&]() {
    out.resize(static_cast<std::size_t>(next - out.data()));
    return std::move(out);
  };
  const auto finish_early = [&](std::size_t rest) -> std::optional<std::string> {
    if (has_non_ascii(text.substr(rest))) {
      return std::nullopt;
    }
    return finish();
  };
  int quad_pos = 0;
  int pads = 0;
  unsigned leftchar = 0;
  const auto take_pad = [&]() {
    // Only a "=" in the third or fourth place of a group counts toward its
    // padding; the count survives skipped characters but not data.
    if (quad_pos >= 2) {
      ++pads;
      return quad_pos + pads >= 4;
    }
    return false;
  };
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Whole groups of four data characters, the bulk of any real text; two
    // at a time while they last.
    while (quad_pos == 0 && i + 8 <= size) {
      const unsigned a = TABLE[static_cast<unsigned char>(text[i])];
      const unsigned b = TABLE[static_cast<unsigned char>(text[i + 1])];
      const unsigned c = TABLE[static_cast<unsigned char>(text[i + 2])];
      const unsigned d = TABLE[static_cast<unsigned char>(text[i + 3])];
      const unsigned e = TABLE[static_cast<unsigned char>(text[i + 4])];
      const unsigned f = TABLE[static_cast<unsigned char>(text[i + 5])];
      const unsigned g = TABLE[static_cast<unsigned char>(text[i + 6])];
      const unsigned h = TABLE[static_cast<unsigned char>(text[i + 7])];
      if ((a | b | c | d | e | f | g | h) >= 64) {
        break;
      }
      const std::uint32_t first = (a << 18) | (b << 12) | (c << 6) | d;
      const std::uint32_t second = (e << 18) | (f << 12) | (g << 6) | h;
      next[0] = static_cast<char>(first >> 16);
      next[1] = static_cast<char>(first >> 8);
      next[2] = static_cast<char>(first);
      next[3] = static_cast<char>(second >> 16);
      next[4] = static_cast<char>(second >> 8);
      next[5] = static_cast<char>(second);
      next += 6;
      pads = 0;
      i += 8;
    }
    while (quad_pos == 0 && i + 4 <= size) {
      const unsigned a = TABLE[static_cast<unsigned char>(text[i])];
      const unsigned b = TABLE[static_cast<unsigned char>(text[i + 1])];
      const unsigned c = TABLE[static_cast<unsigned char>(text[i + 2])];
      const unsigned d = TABLE[static_cast<unsigned char>(text[i + 3])];
      if ((a | b | c | d) >= 64) {
        break;
      }
      *next++ = static_cast<char>((a << 2) | (b >> 4));
      *next++ = static_cast<char>((b << 4) | (c >> 2));
      *next++ = static_cast<char>((c << 6) | d);
      pads = 0;
      i += 4;
    }
    if (i >= size) {
      break;
    }
    const char c = text[i++];
    if (c == '=') {
      if (take_pad()) {
        return finish_early(i);
      }
      continue;
    }
    const std::uint8_t value = TABLE[static_cast<unsigned char>(c)];
    if (value == SKIP) {
      continue;
    }
    if (value == NON_ASCII) {
      return std::nullopt;
    }
    pads = 0;
    switch (quad_pos) {
      case 0:
        leftchar = value;
        quad_pos = 1;
        break;
      case 1:
        *next++ = static_cast<char>((leftchar << 2) | (value >> 4));
        leftchar = value & 0x0Fu;
        quad_pos = 2;
        break;
      case 2:
        *next++ = static_cast<char>((leftchar << 4) | (value >> 2));
        leftchar = value & 0x03u;
        quad_pos = 3;
        break;
      default:
        *next++ = static_cast<char>((leftchar << 6) | value);
        leftchar = 0;
        quad_pos = 0;
    }
  }
  for (std::size_t i = 0; i < appended; ++i) {
    if (take_pad()) {
      return finish();
    }
  }
  if (quad_pos != 0) {
    return std::nullopt;
  }
  return finish();
}

}  // namespace brisvane::parsers
