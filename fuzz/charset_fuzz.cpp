// libFuzzer target for charsets: any bytes decoded from every charset the
// system knows must come out as valid UTF-8, and ASCII text as itself where
// the charset is a superset of ASCII. The first line is also tried as a
// charset label, the rest decoded with what it names (as a Content-Type
// parameter would choose it).

#include "core/text.h"
#include "net/charset.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using brisvane::net::Charset;

constexpr Charset ALL[] = {Charset::Utf8,        Charset::Ascii, Charset::Latin1,  Charset::Windows1252,
                           Charset::Windows1251, Charset::Koi8R, Charset::Koi8U,   Charset::Cp866,
                           Charset::Iso8859_5,   Charset::Utf16, Charset::Utf16Le, Charset::Utf16Be};

bool is_utf16(Charset charset) {
  return charset == Charset::Utf16 || charset == Charset::Utf16Le || charset == Charset::Utf16Be;
}

bool is_ascii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

void check(std::string_view bytes, Charset charset) {
  const std::string text = brisvane::net::decode_to_utf8(bytes, charset);
  if (!brisvane::text::is_valid_utf8(text)) {
    std::abort();
  }
  if (!is_utf16(charset) && is_ascii(bytes) && text != bytes) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (Charset charset : ALL) {
    check(input, charset);
  }
  const std::size_t line_end = input.find('\n');
  if (line_end != std::string_view::npos) {
    if (const std::optional<Charset> named = brisvane::net::find_charset(input.substr(0, line_end))) {
      check(input.substr(line_end + 1), *named);
    }
  }
  return 0;
}
