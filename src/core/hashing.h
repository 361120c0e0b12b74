#pragma once

#include <string>
#include <string_view>

namespace brisvane::hashing {

// Lower-case hexadecimal digests.
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

}  // namespace brisvane::hashing
