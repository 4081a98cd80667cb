/*
 * Compares hex dumps with their exact expected text: a hexadecimal offset, the bytes in groups,
 * and an optional ASCII column in which unprintable bytes become dots.
 */
#include "foundation/misc/dumper.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Torvex::Misc::Dumper;

std::vector<unsigned char> bytes(int n, unsigned char first = 0) {
  std::vector<unsigned char> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

TEST(Dumper, FullLineWithDefaults) {
  std::vector<unsigned char> data(16, 0);
  data[0] = 0x41;
  data[1] = 0x42;
  data[2] = 0x43;
  data[3] = 0x10;
  std::ostringstream out;
  Dumper(out).dump(data.data(), 16);
  EXPECT_EQ(out.str(), "0000: 41424310 00000000 00000000 00000000 | ABC.............\n");
}

TEST(Dumper, ShortLastLineKeepsAsciiColumnAligned) {
  auto data = bytes(20, 0x30);
  std::ostringstream out;
  Dumper(out).dump(data.data(), 20);
  EXPECT_EQ(out.str(),
            "0000: 30313233 34353637 38393a3b 3c3d3e3f | 0123456789:;<=>?\n"
            "0010: 40414243                            | @ABC\n");
}

TEST(Dumper, WithoutAsciiColumnOrSplit) {
  auto data = bytes(5, 0xfe);
  std::ostringstream out;
  // Four bytes a line, no groups and no ASCII column. The data runs from 0xfe through 0xff to 0x00
  // because bytes() wraps at 256.
  Dumper(out, 4, 0, false).dump(data.data(), 5);
  EXPECT_EQ(out.str(), "0000:feff0001\n0004:02\n");
}

TEST(Dumper, LongOffsetsAndStreamStateRestored) {
  // One line more than four-digit offsets can address, so the last offset grows to 10000.
  auto data = bytes(65536 + 16);
  std::ostringstream out;
  Dumper(out).dump(data.data(), static_cast<int>(data.size()));
  std::string text = out.str();
  EXPECT_NE(text.find("\nffe0:"), std::string::npos);
  EXPECT_NE(text.find("\n10000: 00010203"), std::string::npos);
  out.str("");
  // str("") clears the text but not the format flags, so a hex base left behind by the dump would
  // print 255 as ff.
  out << 255 << '|' << 7;
  EXPECT_EQ(out.str(), "255|7");
}

TEST(Dumper, NothingForEmptyOrNegativeLength) {
  unsigned char b = 1;
  std::ostringstream out;
  Dumper(out).dump(&b, 0);
  Dumper(out).dump(&b, -3);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
