#pragma once

#include <array>
#include <string>
#include <string_view>

namespace brisvane::hashing {

// Lower-case hexadecimal digests.
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// The raw SHA-1 digest, for callers that keep keys as numbers.
using Sha1Digest = std::array<unsigned char, 20>;
[[nodiscard]] Sha1Digest sha1(std::string_view data);

}  // namespace brisvane::hashing
