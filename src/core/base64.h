#pragma once
// Base64 (RFC 4648): its standard alphabet and the strict reading of it. The
// share-link reader's lenient reading (links/lenient_base64.h) reads the
// same alphabet another way.

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::base64 {

inline constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The bytes of standard Base64 with its padding: a length divisible by four,
// "=" only as the last one or two characters. No value for anything else
// (the URL-safe alphabet, blanks, a missing "=").
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

}  // namespace brisvane::base64
