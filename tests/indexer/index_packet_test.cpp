/*
 * Checks how a packet's payload is cut to the stretches its marks keep, how its PES length field
 * is rewritten, and how mark offsets are brought inside the payload before they are stored. The
 * cut relies on that stored form: a start offset is the first byte kept, an end offset the last.
 * The payload tests cover the storage underneath, which can refer to outside bytes until it is
 * changed and refuses to grow past a fixed capacity.
 */
#include "indexer/index_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "indexer/parser.h"

namespace Halvern::IndexGen {
namespace {

// A packet whose payload byte i has the value i, so what a cut keeps can
// be read off the bytes.
IndexPacket numbered(std::size_t size, std::uint64_t pes_header_length) {
  IndexPacket packet;
  packet.packet.data.resize(size);
  // The cast wraps at 256, so a byte names its position only in payloads of up to 256 bytes; the
  // tests stay at 184 or less.
  for (std::size_t i = 0; i < size; ++i) packet.packet.data[i] = static_cast<std::uint8_t>(i);
  packet.pes_header_length = pes_header_length;
  return packet;
}

std::vector<std::uint8_t> bytes_of(const Payload& payload) { return {payload.begin(), payload.end()}; }

// Both ends of a pair are included, so {0, 13} gives the 14 bytes of a 14-byte PES header.
std::vector<std::uint8_t> ranges(std::vector<std::pair<int, int>> inclusive) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [from, to] : inclusive)
    for (int i = from; i <= to; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

constexpr MarkType S = MarkType::START;
constexpr MarkType E = MarkType::END;

// A leading start mark drops what lies before it except the PES header: with a 14-byte header,
// {20, S} and {60, E} keep 0 to 13 and 20 to 60. An offset of 184 is one past the last byte, so a
// start there keeps the header alone.
TEST(IndexPacket, CutToMarks) {
  struct Case {
    const char* what;
    std::uint64_t pes_header_length;
    std::vector<Mark> marks;
    std::vector<std::pair<int, int>> kept;
  } cases[] = {
      {"no marks", 14, {}, {{0, 183}}},
      {"end then start", 14, {{100, E}, {150, S}}, {{0, 100}, {150, 183}}},
      {"start only", 14, {{50, S}}, {{0, 13}, {50, 183}}},
      {"start right after the PES header", 14, {{14, S}}, {{0, 183}}},
      {"end only", 0, {{30, E}}, {{0, 30}}},
      {"start then end", 14, {{20, S}, {60, E}}, {{0, 13}, {20, 60}}},
      {"end, start, end", 0, {{30, E}, {80, S}, {120, E}}, {{0, 30}, {80, 120}}},
      {"start at the very end", 14, {{184, S}}, {{0, 13}}},
      {"end on the last byte", 0, {{183, E}}, {{0, 183}}},
      // An end mark inside the PES header never cuts into it.
      {"end inside the PES header", 14, {{5, E}}, {{0, 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexPacket packet = numbered(184, c.pes_header_length);
    packet.marks = c.marks;
    packet.cut_to_marks();
    const auto expected = ranges(c.kept);
    EXPECT_EQ(bytes_of(packet.packet.data), expected);
    // The flag tells whether bytes were really removed, so marks that keep all 184 bytes leave it
    // false.
    EXPECT_EQ(packet.modified, expected.size() != 184);
  }
}

// The length passed in counts the whole PES packet, while the field leaves out the first 6 bytes:
// 1000 - 6 = 994 = 0x03E2. A length under 6 gives 0, and so does 65542, whose 65536 no longer fits
// in 16 bits.
TEST(IndexPacket, SetPesLength) {
  struct Case {
    std::uint64_t length;
    std::uint8_t high, low;
  } cases[] = {{5, 0, 0}, {6, 0, 0}, {7, 0, 1}, {1000, 0x03, 0xE2}, {65541, 0xFF, 0xFF}, {65542, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    IndexPacket packet = numbered(20, 14);
    packet.set_pes_length(c.length);
    EXPECT_EQ(packet.packet.data[4], c.high);
    EXPECT_EQ(packet.packet.data[5], c.low);
    EXPECT_TRUE(packet.modified);
  }
  IndexPacket unchanged = numbered(20, 14);  // bytes 4 and 5 hold 0x0405
  // The field would get the value it already holds, which does not count as a change.
  unchanged.set_pes_length(0x0405 + 6);
  EXPECT_FALSE(unchanged.modified);
  // Five bytes end at index 4, so the low length byte has no place and neither byte is written.
  IndexPacket short_payload = numbered(5, 0);
  short_payload.set_pes_length(100);
  EXPECT_EQ(bytes_of(short_payload.packet.data), ranges({{0, 4}}));
  EXPECT_FALSE(short_payload.modified);
}

TEST(IndexPacket, LastMark) {
  IndexPacket packet;
  EXPECT_FALSE(packet.last_mark_is_start());
  EXPECT_FALSE(packet.last_mark_is_end());
  packet.marks = {{3, E}, {4, S}};
  EXPECT_TRUE(packet.last_mark_is_start());
  EXPECT_FALSE(packet.last_mark_is_end());
}

// A negative offset counts back from the end, so -1 in 100 bytes becomes 99, and one that reaches
// past the front becomes 0. An offset equal to the size is kept, while a larger one falls back to
// the last byte. An empty payload gives 0.
TEST(Parser, MarkKeepsOffsetsInsideThePayload) {
  struct Case {
    std::size_t size;
    std::int32_t offset;
    std::int32_t stored;
  } cases[] = {{100, 50, 50},   {100, -1, 99},  {100, -100, 0}, {100, -150, 0},
               {100, 100, 100}, {100, 101, 99}, {0, 5, 0},      {0, -2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << ", " << c.offset);
    IndexPacket packet = numbered(c.size, 0);
    Parser::mark(packet, c.offset, MarkType::END);
    ASSERT_EQ(packet.marks.size(), 1u);
    EXPECT_EQ(packet.marks[0].offset, c.stored);
    EXPECT_EQ(packet.marks[0].type, MarkType::END);
  }
}

// A payload that refers to bytes elsewhere reads them, and takes them in
// when it is copied or changed; the bytes it referred to stay as they were.
TEST(Payload, RefersUntilCopiedOrChanged) {
  const std::uint8_t source[] = {1, 2, 3, 4};
  Payload payload;
  payload.refer(source, sizeof source);
  // Reading through a const reference can pick only const members, so the check itself cannot make
  // the payload take its bytes in.
  const Payload& read = payload;
  EXPECT_EQ(read.data(), source);
  const Payload copy = payload;
  EXPECT_NE(copy.data(), source);
  EXPECT_EQ(std::string(copy.begin(), copy.end()), "\x01\x02\x03\x04");
  payload[1] = 9;
  EXPECT_NE(read.data(), source);
  EXPECT_EQ(std::string(read.begin(), read.end()), "\x01\x09\x03\x04");
  EXPECT_EQ(source[1], 2);
  // The copy was made before the write above, so it still holds 2 at index 1, and all four of its
  // bytes replace the two referred to here.
  Payload assigned;
  assigned.refer(source, 2);
  assigned = copy;
  EXPECT_EQ(std::string(assigned.begin(), assigned.end()), "\x01\x02\x03\x04");
}

TEST(Payload, StaysWithinItsCapacity) {
  Payload payload;
  EXPECT_FALSE(payload.resize(Payload::CAPACITY + 1));
  ASSERT_TRUE(payload.assign("abcdef", 6));
  EXPECT_FALSE(payload.insert(7, 1));  // past the end
  // Opens three zero bytes at index 2 and moves the rest up, growing the size from 6 to 9.
  ASSERT_TRUE(payload.insert(2, 3));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), std::string("ab\0\0\0cdef", 9));
  // The count is clipped to what is there: from index 1, eight bytes go and one stays.
  payload.erase(1, 100);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "a");
  ASSERT_TRUE(payload.resize(Payload::CAPACITY));
  // A full payload refuses even one byte more and keeps its size.
  EXPECT_FALSE(payload.insert(0, 1));
  EXPECT_EQ(payload.size(), Payload::CAPACITY);
}

}  // namespace
}  // namespace Halvern::IndexGen
