/*
 * Checks the hashing helpers against published digests of short texts, then against one another:
 * one-shot hashing, hashing in pieces and hashing a file must give the same SHA-256.
 */
#include "core/hashing.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace brisvane::hashing {
namespace {

TEST(Hashing, KnownDigests) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // One thread interleaving both algorithms keeps each context apart.
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Sha1Digest raw = sha1("abc");
  EXPECT_EQ(raw[0], 0xa9);
  EXPECT_EQ(raw[19], 0x9d);
}

TEST(Hashing, PiecesAndFilesGiveTheDigestOfTheWhole) {
  // Longer than two file chunks, and not a multiple of one.
  std::string data(FILE_CHUNK_BYTES * 2 + 12345, '\0');
  // The i / 1000 term shifts the pattern, which would otherwise repeat every 256 bytes.
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 + i / 1000);
  }
  const std::string whole = sha256_hex(data);
  Sha256 pieces;
  // Three bytes leave a SHA-256 block of 64 part filled, so the second update has to carry on
  // inside it.
  pieces.update(std::string_view(data).substr(0, 3));
  pieces.update(std::string_view(data).substr(3));
  EXPECT_EQ(pieces.hex_digest(), whole);

  testing::TempDir dir;
  const auto file = dir.path() / "big.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // hashed.
  std::ofstream(file, std::ios::binary) << data;
  EXPECT_EQ(sha256_file_hex(file), whole);
  EXPECT_EQ(sha256_file_hex(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace brisvane::hashing
