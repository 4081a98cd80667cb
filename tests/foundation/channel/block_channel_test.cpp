/*
 * Pins down how the memory block channels order bytes, move `offset` and refuse access past the
 * end. The two sides fail differently: a typed or string read consumes what is left before it
 * throws, while a write or skip that does not fit leaves the position unchanged. The error tests
 * go through one helper that compares both code and text, so the wording of the messages is part
 * of what is tested.
 */
#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

namespace Torvex::Channel {
namespace {

// All bytes differ, so a swapped or missing byte changes each multi-byte result.
const uint8_t counting[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Runs f and checks that it throws the given channel error.
void expect_error(const std::function<void()>& f, Error::Code code, const std::string& text) {
  // Returning normally is a test failure too. Only the channel's `Error` is caught here; another
  // exception type would leave the helper.
  try {
    f();
    ADD_FAILURE() << "no error thrown, expected " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.error, code);
    EXPECT_EQ(e.text, text);
  }
}

TEST(BlockReader, ByteOrderVectors) {
  const struct {
    const char* name;
    // The wide return type lets one table hold reads of 8 to 64 bits.
    std::function<uint64_t(Reader&)> read;
    uint64_t expected;
    uint64_t offset_after;
  } cases[] = {
      {"nbo_16", [](Reader& r) { return r.read_nbo_16(); }, 0x0102, 2},
      {"nbo_24", [](Reader& r) { return r.read_nbo_24(); }, 0x010203, 3},
      {"nbo_32", [](Reader& r) { return r.read_nbo_32(); }, 0x01020304, 4},
      {"nbo_64", [](Reader& r) { return r.read_nbo_64(); }, 0x0102030405060708ULL, 8},
      {"le_16", [](Reader& r) { return r.read_le_16(); }, 0x0201, 2},
      {"le_24", [](Reader& r) { return r.read_le_24(); }, 0x030201, 3},
      {"le_32", [](Reader& r) { return r.read_le_32(); }, 0x04030201, 4},
      {"le_64", [](Reader& r) { return r.read_le_64(); }, 0x0807060504030201ULL, 8},
      {"byte", [](Reader& r) { return r.read_byte(); }, 1, 1},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case, so `offset` counts the bytes of that one read.
    BlockReader r(counting, sizeof counting);
    EXPECT_EQ(c.read(r), c.expected) << c.name;
    EXPECT_EQ(r.offset, c.offset_after) << c.name;
  }
}

TEST(BlockWriter, ByteOrderVectorsReadBack) {
  const uint64_t v = 0x0102030405060708ULL;
  uint8_t out[8];
  BlockWriter nbo(out, sizeof out);
  nbo.write_nbo_64(v);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(counting, counting + 8));

  BlockWriter le(out, sizeof out);
  le.write_le_64(v);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  BlockReader back(out, sizeof out);
  EXPECT_EQ(back.read_le_64(), v);

  // Exactly 2 + 3 + 3 + 1 bytes, so the last write ends on the block's limit.
  uint8_t small[9];
  BlockWriter w(small, sizeof small);
  w.write_nbo_16(0xAABB0102);  // only the low bits go out
  w.write_le_24(0x030201);
  w.write_nbo_24(0x040506);
  // Only the low eight bits are kept: 0x1FF is stored as 0xFF.
  w.write_byte(0x1FF);
  EXPECT_EQ(std::vector<uint8_t>(small, small + 9), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5, 6, 0xFF}));
}

TEST(BlockChannels, DoublesRoundTripInBothOrders) {
  uint8_t out[16];
  BlockWriter w(out, sizeof out);
  w.write_nbo_double(-1.5);
  w.write_le_double(2.5);
  // -1.5 is BFF8000000000000 in hex and 2.5 is 4004000000000000, so the top byte comes first in
  // network order and last in little endian.
  EXPECT_EQ(out[0], 0xBF);   // sign and exponent first
  EXPECT_EQ(out[15], 0x40);  // sign and exponent last
  BlockReader r(out, sizeof out);
  EXPECT_EQ(r.read_nbo_double(), -1.5);
  EXPECT_EQ(r.read_le_double(), 2.5);
}

TEST(BlockReader, EndOfDataRules) {
  BlockReader r(counting, 3);
  expect_error([&] { r.read_nbo_32(); }, Error::Code::END_OF_DATA, "EOF");
  EXPECT_EQ(r.offset, 3u);  // the bytes read before the end stay consumed

  uint8_t buf[4] = {9, 9, 9, 9};
  // `try_read` reports a clean end as false, but only when no byte is left. With two of the four
  // bytes available, as in `part_way`, it throws, because the item was cut short.
  BlockReader at_end(counting, 3);
  at_end.skip(3);
  EXPECT_FALSE(at_end.try_read(buf, 4));
  BlockReader part_way(counting, 3);
  part_way.skip(1);
  expect_error([&] { part_way.try_read(buf, 4); }, Error::Code::END_OF_DATA, "EOF");

  // An arbitrary start value that shows the output is left alone when the read returns false.
  uint32_t value = 77;
  BlockReader empty(counting, 0);
  EXPECT_FALSE(empty.try_read_nbo_32(value));
  EXPECT_EQ(value, 77u);
  BlockReader four(counting, 4);
  EXPECT_TRUE(four.try_read_le_32(value));
  EXPECT_EQ(value, 0x04030201u);
}

TEST(BlockReader, StringReadAppendsAndKeepsPartialOnEof) {
  BlockReader r("abcdef", 6);
  // Starts non-empty to show that reading appends and does not replace.
  std::string s = "x";
  r.read(s, 2);
  EXPECT_EQ(s, "xab");
  // Four bytes are left of the ten asked for; they are appended before the error is thrown.
  expect_error([&] { r.read(s, 10); }, Error::Code::END_OF_DATA, "EOF in string");
  EXPECT_EQ(s, "xabcdef");
}

TEST(BlockChannels, AlignSkipAndRewind) {
  uint8_t data[16] = {};
  BlockReader r(data, sizeof data);
  r.skip(5);
  // From 5 the next multiple of 4 is 8; a second call at 8 must not move on to 12.
  r.align(4);
  EXPECT_EQ(r.offset, 8u);
  r.align(4);
  EXPECT_EQ(r.offset, 8u);
  expect_error([&] { r.skip(9); }, Error::Code::OUT_OF_BOUNDS, "Skip beyond end of block");
  EXPECT_EQ(r.offset, 8u);
  expect_error([&] { r.rewind(9); }, Error::Code::OUT_OF_BOUNDS, "Rewound too far");
  r.rewind(8);
  EXPECT_EQ(r.read_byte(), 0);

  uint8_t out[8];
  // A non-zero fill tells the zeros written by `align` from bytes that were never touched.
  std::fill(out, out + 8, 0xEE);
  BlockWriter w(out, sizeof out);
  w.write_byte(1);
  w.align(4);
  EXPECT_EQ(w.offset, 4u);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4], 0xEE);
  expect_error([&] { w.skip(5); }, Error::Code::OUT_OF_BOUNDS, "Data block overflowed in skip");
  expect_error([&] { w.rewind(5); }, Error::Code::OUT_OF_BOUNDS, "Rewound too far");
  // Going back allows bytes already written to be replaced, here the first one.
  w.rewind(4);
  w.write_byte(2);
  EXPECT_EQ(out[0], 2);
}

TEST(BlockWriter, OverflowWritesNothing) {
  uint8_t out[4];
  BlockWriter w(out, sizeof out);
  w.write_nbo_32(0x01020304);
  expect_error([&] { w.write_byte(5); }, Error::Code::OUT_OF_BOUNDS, "Data block overflowed");
  EXPECT_EQ(w.offset, 4u);

  uint8_t five[5] = {};
  BlockWriter partial(five, sizeof five);
  partial.write_nbo_16(7);
  // 2 + 4 bytes exceed 5. The all-ones value would leave 0xFF in `five[2]` if any part of it were
  // stored.
  expect_error([&] { partial.write_nbo_32(~0U); }, Error::Code::OUT_OF_BOUNDS, "Data block overflowed");
  EXPECT_EQ(partial.offset, 2u);
  EXPECT_EQ(five[2], 0);
}

// Counts read from a file may be anything; none may wrap the bound test.
TEST(BlockChannels, HugeCountsDoNotWrapBounds) {
  const size_t huge = std::numeric_limits<size_t>::max();
  BlockReader r(counting, sizeof counting);
  r.skip(2);
  // At offset 2, adding `huge` wraps to 1 and adding `huge - 1` wraps to 0. Both sums look in
  // range, so the count has to be compared with the space that is left.
  expect_error([&] { r.skip(huge); }, Error::Code::OUT_OF_BOUNDS, "Skip beyond end of block");
  expect_error([&] { r.skip(huge - 1); }, Error::Code::OUT_OF_BOUNDS, "Skip beyond end of block");
  EXPECT_EQ(r.offset, 2u);
  // Unlike `skip`, `basic_read` shortens the request to the 6 bytes left and returns that count; a
  // null buffer discards them.
  EXPECT_EQ(r.basic_read(nullptr, huge), 6u);

  uint8_t out[8];
  BlockWriter w(out, sizeof out);
  w.write_byte(0);
  expect_error([&] { w.basic_write(counting, huge); }, Error::Code::OUT_OF_BOUNDS, "Data block overflowed");
  expect_error([&] { w.skip(huge); }, Error::Code::OUT_OF_BOUNDS, "Data block overflowed in skip");
  EXPECT_EQ(w.offset, 1u);
}

TEST(ChannelError, PrintsCodeAndText) {
  std::ostringstream out;
  out << Error(Error::Code::END_OF_DATA, "EOF");
  EXPECT_EQ(out.str(), "Channel error (0): EOF");
}

}  // namespace
}  // namespace Torvex::Channel
