/*
 * Turns a charset label into a Charset, and bytes in that charset into UTF-8. find_charset reduces
 * the label to a bare key and looks it up in a table of aliases; decode_to_utf8 then picks the
 * decoder. The single-byte charsets share one loop that differs only in its table for the upper
 * half, and the UTF-16 forms share one routine that differs only in byte order. Undecodable input
 * is replaced, so decoding has no failure result.
 */
#include "net/charset.h"

#include "net/charset_tables.h"
#include "core/text.h"

#include <array>
#include <cstdint>

namespace brisvane::net {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Alias {
  std::string_view name;  // lower case, without "-", "_" and blanks
  Charset charset;
};

// Names must be written as find_charset builds its key; an entry with a dash or a capital letter
// would never match.
constexpr std::array ALIASES{
    Alias{"utf8", Charset::Utf8},          Alias{"u8", Charset::Utf8},
    Alias{"ascii", Charset::Ascii},        Alias{"usascii", Charset::Ascii},
    Alias{"646", Charset::Ascii},          Alias{"latin1", Charset::Latin1},
    Alias{"latin", Charset::Latin1},       Alias{"l1", Charset::Latin1},
    Alias{"iso88591", Charset::Latin1},    Alias{"iso885911987", Charset::Latin1},
    Alias{"8859", Charset::Latin1},        Alias{"cp819", Charset::Latin1},
    Alias{"cp1252", Charset::Windows1252}, Alias{"windows1252", Charset::Windows1252},
    Alias{"cp1251", Charset::Windows1251}, Alias{"windows1251", Charset::Windows1251},
    Alias{"koi8r", Charset::Koi8R},        Alias{"koi8u", Charset::Koi8U},
    Alias{"cp866", Charset::Cp866},        Alias{"866", Charset::Cp866},
    Alias{"ibm866", Charset::Cp866},       Alias{"iso88595", Charset::Iso8859_5},
    Alias{"cyrillic", Charset::Iso8859_5}, Alias{"iso885951988", Charset::Iso8859_5},
    Alias{"utf16", Charset::Utf16},        Alias{"u16", Charset::Utf16},
    Alias{"utf16le", Charset::Utf16Le},    Alias{"utf16be", Charset::Utf16Be},
};

// `high` maps bytes 0x80 to 0xFF and so needs 128 entries, or is null for Latin-1. Byte 0xC0, for
// example, reads entry 0x40.
std::string decode_single_byte(std::string_view bytes, const char16_t* high) {
  std::string out;
  // Two bytes per input byte suffice for characters up to U+07FF, Cyrillic included; rarer longer
  // ones just make the string grow.
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else if (high == nullptr) {
      text::append_utf8(out, byte);  // Latin-1: the byte is the code point
    } else {
      text::append_utf8(out, high[byte - 0x80]);
    }
  }
  return out;
}

std::string decode_ascii(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      text::append_utf8(out, REPLACEMENT);
    }
  }
  return out;
}

enum class ByteOrder { Little, Big };

std::string decode_utf16(std::string_view bytes, ByteOrder order) {
  std::string out;
  out.reserve(bytes.size());
  // An odd last byte is not counted here, which keeps `unit_at` within bounds; it is dealt with
  // after the loop.
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    // Bytes 0x41 0x00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
    return static_cast<char16_t>(order == ByteOrder::Little ? (b << 8) | a : (a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra `++i` keeps the low half from being read again as a lone surrogate.
        text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Returning here skips the odd-byte check below, which would add a second replacement for the
    // same broken pair.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 == units && bytes.size() % 2 != 0) {
      text::append_utf8(out, REPLACEMENT);  // a pair cut short: one replacement, as Python does
      return out;
    }
    // Only this unit is consumed, so an ordinary character after a lone high surrogate still
    // decodes.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      text::append_utf8(out, REPLACEMENT);  // a surrogate without its partner
    } else {
      text::append_utf8(out, unit);
    }
  }
  if (bytes.size() % 2 != 0) {
    text::append_utf8(out, REPLACEMENT);  // a truncated last unit
  }
  return out;
}

}  // namespace

std::optional<Charset> find_charset(std::string_view label) {
  std::string key;
  key.reserve(label.size());
  for (char c : label) {
    // "ISO-8859-1" becomes "iso88591". Other punctuation stays in the key and prevents a match.
    if (c == '-' || c == '_' || c == ' ' || c == '"' || c == '\'' || c == '\t') {
      continue;
    }
    // Lowering by hand touches ASCII letters only and does not depend on the locale.
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (const Alias& alias : ALIASES) {
    if (alias.name == key) {
      return alias.charset;
    }
  }
  return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, Charset charset) {
  namespace t = charset_tables;
  switch (charset) {
    case Charset::Utf8:
      return text::decode_utf8_lossy(bytes);
    case Charset::Ascii:
      return decode_ascii(bytes);
    case Charset::Latin1:
      return decode_single_byte(bytes, nullptr);
    case Charset::Windows1252:
      return decode_single_byte(bytes, t::WINDOWS_1252_HIGH);
    case Charset::Windows1251:
      return decode_single_byte(bytes, t::WINDOWS_1251_HIGH);
    case Charset::Koi8R:
      return decode_single_byte(bytes, t::KOI8_R_HIGH);
    case Charset::Koi8U:
      return decode_single_byte(bytes, t::KOI8_U_HIGH);
    case Charset::Cp866:
      return decode_single_byte(bytes, t::CP866_HIGH);
    case Charset::Iso8859_5:
      return decode_single_byte(bytes, t::ISO_8859_5_HIGH);
    case Charset::Utf16:
      // The mark is cut off before decoding, since decode_utf16 would otherwise emit it as U+FEFF.
      // That is what happens to a mark under the two charsets with a fixed order below.
      if (bytes.starts_with("\xFE\xFF")) {
        return decode_utf16(bytes.substr(2), ByteOrder::Big);
      }
      if (bytes.starts_with("\xFF\xFE")) {
        return decode_utf16(bytes.substr(2), ByteOrder::Little);
      }
      return decode_utf16(bytes, ByteOrder::Little);
    case Charset::Utf16Le:
      return decode_utf16(bytes, ByteOrder::Little);
    case Charset::Utf16Be:
      return decode_utf16(bytes, ByteOrder::Big);
  }
  // Reached only when `charset` holds a value outside the enumerators.
  return text::decode_utf8_lossy(bytes);
}

}  // namespace brisvane::net
