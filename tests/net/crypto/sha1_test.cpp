#include "net/crypto/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Torvex::Crypto::SHA1;

TEST(SHA1Test, MatchesStandardVectors) {
  const struct {
    std::string data;
    std::string hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SHA1::digest_hex(c.data.data(), c.data.size()), c.hex);
    // The same bytes fed in pieces.
    SHA1 sha;
    for (char ch : c.data) sha.update(&ch, 1);
    EXPECT_EQ(sha.get_result(), c.hex);
  }
}

TEST(SHA1Test, HexKeepsLeadingZerosOfEveryByte) {
  unsigned char digest[SHA1::SIZE] = {0x00, 0x01, 0x0f, 0xa0};
  EXPECT_EQ(SHA1::digest_to_hex(digest),
            "00010fa0000000000000000000000000000000"
            "00");
}

TEST(SHA1Test, ResultCanBeTakenOnce) {
  SHA1 sha;
  sha.update("abc", 3);
  unsigned char first[SHA1::SIZE];
  sha.get_result(first);
  EXPECT_EQ(SHA1::digest_to_hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");

  unsigned char second[SHA1::SIZE];
  std::fill(second, second + SHA1::SIZE, 0x55);
  sha.update("more", 4);
  sha.get_result(second);
  EXPECT_EQ(second[0], 0x55);
  EXPECT_EQ(second[SHA1::SIZE - 1], 0x55);
  EXPECT_EQ(sha.get_result(), "REUSED SHA1!");
}

TEST(SHA1Test, OneShotBytesMatchHex) {
  unsigned char digest[SHA1::SIZE];
  SHA1::digest("abc", 3, digest);
  EXPECT_EQ(SHA1::digest_to_hex(digest), SHA1::digest_hex("abc", 3));
}

}  // namespace
