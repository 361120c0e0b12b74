#include "core/hashing.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brisvane::hashing
