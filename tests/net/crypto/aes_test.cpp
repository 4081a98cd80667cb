#include "net/crypto/aes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace {

using Torvex::Crypto::AES;
using Torvex::Crypto::AESKey;

AESKey key_of(const std::string& hex, int bits = 128) {
  AESKey key(bits);
  key.set_hex(hex);
  return key;
}

// Hexadecimal text as bytes, and back in lower case.
std::string bytes_of(const std::string& hex) { return TestSupport::from_hex(hex); }

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

std::uint8_t* at(std::string& bytes, std::size_t offset = 0) {
  return reinterpret_cast<std::uint8_t*>(bytes.data()) + offset;
}

// Known answers from the AES standard and the NIST mode examples.
const std::string nist_key = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string nist_plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

TEST(AES, EcbOverWholeBlocksOnly) {
  struct Case {
    std::string key;
    int bits;
    std::string plain;
    std::string cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 128, "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 256, "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
      // The tail after the last whole block stays clear.
      {"000102030405060708090a0b0c0d0e0f", 128, "00112233445566778899aabbccddeeff0102",
       "69c4e0d86a7b0430d8cdb78070b4c55a0102"},
      {"000102030405060708090a0b0c0d0e0f", 128, "0102030405", "0102030405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    AES encryptor(key_of(c.key, c.bits));
    std::string data = bytes_of(c.plain);
    ASSERT_TRUE(encryptor.encrypt(at(data), data.size(), true));
    EXPECT_EQ(hex_of(data), c.cipher);
    ASSERT_TRUE(encryptor.encrypt(at(data), data.size(), false));
    EXPECT_EQ(hex_of(data), c.plain);
  }
}

// The IV moves on, so that two calls chain as one.
TEST(AES, CbcChainsAcrossCalls) {
  const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";
  const AESKey iv = key_of("000102030405060708090a0b0c0d0e0f");
  AES encryptor(key_of(nist_key), iv);
  std::string data = bytes_of(nist_plain);
  ASSERT_TRUE(encryptor.encrypt(at(data), 16, true));
  ASSERT_TRUE(encryptor.encrypt(at(data, 16), 16, true));
  EXPECT_EQ(hex_of(data), cipher);

  AES decryptor(key_of(nist_key), iv);
  ASSERT_TRUE(decryptor.encrypt(at(data), 16, false));
  ASSERT_TRUE(decryptor.encrypt(at(data, 16), 16, false));
  EXPECT_EQ(hex_of(data), nist_plain);
}

// Each call starts on a fresh key-stream block, also after a part block.
TEST(AES, CounterModeOverEveryByte) {
  const std::string cipher = "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff";
  AES ctr(key_of(nist_key), key_of("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), true);
  std::string data = bytes_of(nist_plain);
  ASSERT_TRUE(ctr.encrypt(at(data), 5, true));
  ASSERT_TRUE(ctr.encrypt(at(data, 16), 16, true));
  EXPECT_EQ(hex_of(data.substr(0, 5)), cipher.substr(0, 10));
  EXPECT_EQ(hex_of(data.substr(5, 11)), nist_plain.substr(10, 22));
  EXPECT_EQ(hex_of(data.substr(16)), cipher.substr(32));
  EXPECT_EQ(ctr.iv.str(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff01");

  AES carry(key_of(nist_key), key_of("000000000000000000000000000000ff"), true);
  std::uint8_t one[16] = {};
  ASSERT_TRUE(carry.encrypt(one, 16, true));
  EXPECT_EQ(carry.iv.str(), "00000000000000000000000000000100");
}

TEST(AES, RefusesWhatItCannotDo) {
  std::uint8_t data[32] = {};
  AES without_key{AESKey()};
  EXPECT_FALSE(without_key.encrypt(data, sizeof data, true));
  AES ctr_without_iv(key_of(nist_key), AESKey(), true);
  EXPECT_FALSE(ctr_without_iv.encrypt(data, sizeof data, true));
  AES ctr_256(key_of(nist_key + nist_key, 256), key_of(nist_key), true);
  EXPECT_FALSE(ctr_256.encrypt(data, sizeof data, true));
  AES nothing_to_do(key_of(nist_key));
  EXPECT_TRUE(nothing_to_do.encrypt(data, 0, true));
}

}  // namespace
