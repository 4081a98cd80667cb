/*
 * Checks a Base64 codec in both directions. Tables pin the exact text for given alphabets, pad
 * characters and line lengths, and decoding is tried into a string, a fixed buffer and a 64-bit
 * integer. Literal expectations come first because a round trip alone would miss a mistake made
 * alike in both directions; the last test then feeds encoder output, line breaks included, back to
 * the decoder.
 */
#include "foundation/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Torvex::Text::Base64;

struct EncodeCase {
  std::string data;
  char pad;
  int line_length;
  std::string separator;
  std::string expected;
};

TEST(Base64Test, EncodesWithPaddingAndLineSplitting) {
  const EncodeCase cases[] = {
      {"", '=', 0, "", ""},
      {"abc", '=', 0, "", "YWJj"},
      {"ab", '=', 0, "", "YWI="},
      {"a", '=', 0, "", "YQ=="},
      {"ab", '\0', 0, "", "YWI"},
      {"a", '\0', 0, "", "YQ"},
      {"abcdef", '=', 4, "\r\n", "YWJj\r\nZGVm\r\n"},
      {"abcdef", '=', 0, "\r\n", "YWJjZGVm"},
      // Padding comes after the separator of the last line.
      {"abcd", '=', 6, "|", "YWJjZA|=="},
      // 6 is no multiple of 4: breaks only where the count is a multiple of 12.
      {"abcdefghi", '=', 6, "|", "YWJjZGVmZ2hp|"},
  };
  for (const auto& c : cases) {
    // The pad character belongs to the codec object, while line length and separator go with each
    // call. A pad of '\0' appends nothing, so "a" gives "YQ" instead of "YQ==".
    Base64 b64('+', '/', c.pad);
    EXPECT_EQ(b64.encode(c.data, c.line_length, c.separator), c.expected) << c.data << "/" << c.line_length;
  }
}

TEST(Base64Test, UsesChosenAlphabetTail) {
  // The 16 bits split into the six-bit values 62, 63 and 60, so both replaceable alphabet
  // characters appear, followed by '8'.
  const unsigned char bytes[] = {0xfb, 0xff};
  EXPECT_EQ(Base64().encode(bytes, sizeof bytes), "+/8=");
  EXPECT_EQ(Base64('-', '_', '\0').encode(bytes, sizeof bytes), "-_8");
  std::string out;
  Base64('-', '_', '\0').decode("-_8", out);
  EXPECT_EQ(out, std::string("\xfb\xff"));
}

struct DecodeCase {
  std::string text;
  std::string expected;
};

TEST(Base64Test, DecodesSkippingForeignCharactersAndStoppingAtPad) {
  const DecodeCase cases[] = {
      {"YW Jj\r\n", "abc"}, {"YQ==", "a"}, {"YQ", "a"},        {"Y", ""}, {"", ""},
      {"YQ==YWJj", "a"},    {"YWI", "ab"}, {"Y*W-J.j", "abc"},
  };
  for (const auto& c : cases) {
    // The leading "<" proves that decoding appends to the string and keeps what was there.
    std::string out = "<";
    EXPECT_TRUE(Base64().decode(c.text, out));
    EXPECT_EQ(out, "<" + c.expected) << c.text;
  }
}

TEST(Base64Test, ReportsBufferOverflowAsMaxPlusOne) {
  unsigned char buffer[8] = {};
  // The overflow result is max + 1, here 6, which is also the full length returned when the buffer
  // holds 6. A caller must compare the result with its own limit.
  EXPECT_EQ(Base64().decode("YWJjZGVm", buffer, 5), 6u);  // 6 bytes into 5
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  EXPECT_EQ(Base64().decode("YWJjZGVm", buffer, 6), 6u);
  EXPECT_EQ(Base64().decode("YWJjZA", buffer, 3), 4u);  // overflow in the leftover step
}

TEST(Base64Test, BinaryLengthBoundsEveryDecode) {
  EXPECT_EQ(Base64::binary_length(""), 0u);
  // Pad characters are counted too, so this is an upper bound: 4 characters give 3 although one
  // byte is decoded.
  EXPECT_EQ(Base64::binary_length("YQ=="), 3u);
  EXPECT_EQ(Base64::binary_length("YWJjZA"), 5u);
}

TEST(Base64Test, Encodes64BitValuesInFourOrEightBytes) {
  // Values below 2^32 are encoded as four bytes, high byte first, and larger ones as eight. So 1
  // is 00 00 00 01, "AAAAAQ==".
  const struct {
    std::uint64_t value;
    std::string text;
  } cases[] = {
      {0, "AAAAAA=="},
      {1, "AAAAAQ=="},
      {0xffffffffu, "/////w=="},
      {std::uint64_t{1} << 32, "AAAAAQAAAAA="},
      {~std::uint64_t{0}, "//////////8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64().encode(c.value), c.text);
    // A start value that no case expects shows that decoding overwrites it, which matters for the
    // zero case.
    std::uint64_t back = 12345;
    EXPECT_TRUE(Base64().decode(c.text, back));
    EXPECT_EQ(back, c.value);
  }
}

TEST(Base64Test, DecodingMoreThanEightBytesIntoValueFails) {
  std::uint64_t value = 7;
  EXPECT_FALSE(Base64().decode(Base64().encode("123456789"), value));
  EXPECT_TRUE(Base64().decode("", value));
  EXPECT_EQ(value, 0u);
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so successive lengths end in a full group, one spare
  // byte and two spare bytes in turn.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string data = all.substr(0, len);
    std::string back;
    Base64().decode(Base64().encode(data, 76, "\n"), back);
    EXPECT_EQ(back, data) << len;
  }
}

}  // namespace
