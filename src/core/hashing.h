#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::hashing {

// Lower-case hexadecimal digests.
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// The raw SHA-1 digest, for callers that keep keys as numbers.
using Sha1Digest = std::array<unsigned char, 20>;
[[nodiscard]] Sha1Digest sha1(std::string_view data);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given; the hasher is spent afterwards.
  [[nodiscard]] std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Files are read in pieces of this size, so that hashing a large file
// holds only one piece in memory.
inline constexpr std::size_t FILE_CHUNK_BYTES = 1'048'576;

// The SHA-256 of a file's contents; no value when it cannot be read.
[[nodiscard]] std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace brisvane::hashing
