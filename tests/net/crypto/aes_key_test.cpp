#include "net/crypto/aes_key.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"

namespace {

using Torvex::Crypto::AESKey;

TEST(AESKey, FromHexText) {
  struct Case {
    const char* text;
    std::size_t digits;
    const char* key;   // as written back
    const char* left;  // what the stream still holds
  } cases[] = {
      {"00112233445566778899aabbccddeeff", 32, "00112233445566778899aabbccddeeff", ""},
      {"00112233445566778899AABBCCDDEEFF", 32, "00112233445566778899aabbccddeeff", ""},
      {"00112233445566778899aabbccddeef", 31, "00112233445566778899aabbccddeef0", ""},
      {"00112233445566778899aabbccddeeff12", 32, "00112233445566778899aabbccddeeff", "12"},
      {"  0a0b\n", 4, "0a0b0000000000000000000000000000", "\n"},
      {"12xz", 2, "12000000000000000000000000000000", "xz"},
      {"", 0, "00000000000000000000000000000000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AESKey key;
    std::istringstream in(c.text);
    EXPECT_EQ(key.read_hex(in), c.digits);
    EXPECT_TRUE(key.valid);
    EXPECT_EQ(key.str(), c.key);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.left);
    EXPECT_EQ(AESKey().set_hex(c.text), c.digits);
  }
  AESKey key;
  key.set_hex("0f");
  EXPECT_EQ(key.data[0], 0x0F);
}

TEST(AESKey, SizesAndRawBytes) {
  EXPECT_EQ(AESKey().size(), 16u);
  EXPECT_EQ(AESKey(256).size(), 32u);
  EXPECT_EQ(AESKey(192).size(), 24u);
  EXPECT_EQ(AESKey(100).size(), 16u);

  AESKey key;
  EXPECT_FALSE(key.valid);
  key.set_hex("000102030405060708090a0b0c0d0e0f");
  std::uint8_t bytes[20] = {};
  Torvex::Channel::BlockWriter out(bytes, sizeof bytes);
  key.write(out);
  EXPECT_EQ(out.offset, 16u);
  EXPECT_EQ(bytes[15], 0x0F);
  AESKey back;
  Torvex::Channel::BlockReader in(bytes, 16);
  back.read(in);
  EXPECT_EQ(back.str(), key.str());
  EXPECT_FALSE(back.valid);  // reading raw bytes leaves it as it was

  AESKey copy;
  copy.set_bytes(bytes);
  EXPECT_TRUE(copy.valid);
  std::ostringstream text;
  text << std::hex << copy << ' ' << 10;
  EXPECT_EQ(text.str(), "000102030405060708090a0b0c0d0e0f a");
}

TEST(AESKey, CreatedKeysAreRandom) {
  AESKey a, b;
  ASSERT_TRUE(a.create());
  ASSERT_TRUE(b.create());
  EXPECT_TRUE(a.valid);
  EXPECT_NE(a.str(), b.str());
  EXPECT_NE(a.str(), AESKey().str());
}

}  // namespace
