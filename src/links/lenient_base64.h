#pragma once
// Base64 as subscription publishers write it: either alphabet, with or
// without padding, with line breaks and other stray characters inside.

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::parsers {

// The bytes of `text`, read leniently: blanks at both ends are trimmed, "-"
// and "_" read as "+" and "/", "=" is appended until the whole text
// (skipped characters included) has a length divisible by four, characters
// outside the alphabet are skipped, and a "=" that completes a group ends the
// data. No value when the text holds non-ASCII characters or ends inside a
// group: one data character, or two or three without the completing "=".
// Because the padding counts skipped characters, a wrapped text without its
// own "=" can fail; callers fall back to reading it as it stands.
[[nodiscard]] std::optional<std::string> decode_lenient_base64(std::string_view text);

}  // namespace brisvane::parsers
