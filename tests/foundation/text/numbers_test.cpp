/*
 * Covers conversions between numbers and text: decimal, hexadecimal, octal, fixed point, floating
 * point and raw bytes. The parsers report no error, so the tests fix what unreadable, overlong or
 * out-of-range text turns into. Fixed-point cases run both ways from one table, and the byte
 * conversions are also checked for staying within the caller's buffer.
 */
#include "foundation/text/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Torvex::Text {
namespace {

TEST(TextNumbers, TextToNumber) {
  // Leading blanks are skipped and reading stops at the first character that is no digit.
  EXPECT_EQ(stoi("  -12x"), -12);
  EXPECT_EQ(stoi("abc"), 0);
  // Never cut to another number in range.
  EXPECT_EQ(stoi("4294972296"), 2147483647);
  // The magnitude is 2^32 + 5000, so keeping the low 32 bits would give -5000; the result is held
  // at the lowest int instead.
  EXPECT_EQ(stoi("-4294972296"), -2147483647 - 1);
  EXPECT_EQ(stoi("99999999999999999999999"), 2147483647);
  EXPECT_EQ(stoi64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(stoi64("x"), 0u);
  EXPECT_EQ(xtoi("ff"), 255u);
  EXPECT_EQ(xtoi("0x1A"), 26u);
  EXPECT_EQ(xtoi("zz"), 0u);
  EXPECT_EQ(xtoi64("ffffffffffffffff"), UINT64_MAX);
  EXPECT_DOUBLE_EQ(stod(" 2.5e1s"), 25.0);
  EXPECT_DOUBLE_EQ(stod("s"), 0.0);
  // 7 * 64 + 5 * 8 + 5 = 493.
  EXPECT_EQ(octal_to_int("755"), 493);
  EXPECT_EQ(octal_to_int(""), 0);
}

TEST(TextNumbers, NumberToText) {
  EXPECT_EQ(itos(INT32_MIN), "-2147483648");
  EXPECT_EQ(i64tos(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(itox(255), "ff");
  EXPECT_EQ(itox(UINT32_MAX), "ffffffff");
  EXPECT_EQ(i64tox(0), "0");
  EXPECT_EQ(i64tox(UINT64_MAX), "ffffffffffffffff");
}

TEST(TextNumbers, FixedPointBothWays) {
  // The value is an integer in units of the last decimal, so 5 with 3 decimals is 0.005. Negative
  // decimals stand for zeros left off the end: 12 with -2 is 1200.
  const struct {
    int value, decimals;
    std::string text;
  } round_trips[] = {
      {1234, 2, "12.34"}, {5, 3, "0.005"}, {-5, 3, "-0.005"},    {12, -2, "1200"},
      {0, 2, "0.00"},     {7, 0, "7"},     {-1234, 2, "-12.34"},
  };
  for (const auto& c : round_trips) {
    EXPECT_EQ(itos_fixed(c.value, c.decimals), c.text);
    EXPECT_EQ(stoi_fixed(c.text, c.decimals), c.value) << c.text;
  }
  EXPECT_EQ(stoi_fixed("12,34", 2), 1234);  // the point is not checked
  // Dropping five digits from a text of two leaves nothing to read.
  EXPECT_EQ(stoi_fixed("12", -5), 0);
}

TEST(TextNumbers, FixedPointShortTextGivesZero) {
  // With two decimals even "12" is too short, as it has no room for the point.
  for (const char* text : {"", "5", "12"}) EXPECT_EQ(stoi_fixed(text, 2), 0) << text;
}

TEST(TextNumbers, FloatFormatting) {
  EXPECT_EQ(ftos(1.5), "1.5");
  EXPECT_EQ(ftos(1.5, 0, 2), "1.50");
  EXPECT_EQ(ftos(5.123456, 6, 3, true), "05.123");
  // Zero filling goes in front of the sign: "-1.5" has four characters, so two zeros make up the
  // width of 6.
  EXPECT_EQ(ftos(-1.5, 6, 1, true), "00-1.5");
  EXPECT_EQ(ftos(2.0, 5, 0, false), "    2");
  EXPECT_EQ(ftos(1234567.0), "1.23457e+06");
}

TEST(TextNumbers, HexBytes) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x7f};
  EXPECT_EQ(bytes_to_hex(bytes, 3), "00ab7f");
  EXPECT_EQ(bytes_to_hex(bytes, 0), "");
  unsigned char buffer[10];
  // The unpaired last digit is dropped.
  EXPECT_EQ(hex_to_bytes("00ab1", buffer, 10), 2u);
  EXPECT_EQ(buffer[0], 0x00);
  EXPECT_EQ(buffer[1], 0xAB);
  unsigned char two[2] = {9, 9};
  EXPECT_EQ(hex_to_bytes("0102ff", two, 1), 1u);  // never beyond max
  EXPECT_EQ(two[1], 9);
  // A pair that is not hexadecimal still produces a byte, with value 0.
  EXPECT_EQ(hex_to_bytes("zzFf", buffer, 10), 2u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0xFF);
}

}  // namespace
}  // namespace Torvex::Text
