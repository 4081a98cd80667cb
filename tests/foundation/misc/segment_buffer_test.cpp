/*
 * Tests a buffer that strings together segments, each either a view of memory held elsewhere or a
 * block that the buffer owns and frees. The fixture's three segments hold bytes equal to their
 * offset modulo 256, so a value read back tells where it came from. Its tests consume from the
 * front, cut the tail, read and overwrite across boundaries and export the segments for vectored
 * output. The tests without the fixture cover growth, reuse of allocated memory, moves and the
 * printed form.
 */
#include "foundation/misc/segment_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <sstream>
#include <vector>

namespace {

using Torvex::Misc::SegmentBuffer;
using Segment = SegmentBuffer::Segment;

std::vector<uint64_t> lengths(const SegmentBuffer& b) {
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < b.get_count(); ++i) out.push_back(b[i].length);
  return out;
}

// The block is named twice: once as the memory to free and once as the start of the data, which
// can then move on while the block stays freeable. The buffer that takes the segment frees it, so
// the caller must not.
Segment owned_segment(uint64_t n, unsigned char fill) {
  auto* p = new unsigned char[n];
  std::memset(p, fill, n);
  return Segment{p, p, n};
}

// Segments of 100, 200 and 300 bytes holding the bytes 0..599 (mod 256). The
// first is a view into `payload`, the other two are owned, so the sanitizers
// see any owned memory that is leaked or freed twice.
class ThreeSegments : public ::testing::Test {
protected:
  void SetUp() override {
    payload.resize(100);
    std::iota(payload.begin(), payload.end(), 0);
    // A null owner marks a view. payload is declared before buffer and therefore outlives it.
    buffer.add(Segment{nullptr, payload.data(), 100});
    for (uint64_t start : {100, 300}) {
      uint64_t n = start == 100 ? 200 : 300;
      Segment s = owned_segment(n, 0);
      // The byte at offset 300, the first of the third segment, is stored as 300 - 256 = 44.
      for (uint64_t i = 0; i < n; ++i) s.data[i] = static_cast<unsigned char>(start + i);
      buffer.add(s);
    }
  }
  std::vector<unsigned char> flat() {
    std::vector<unsigned char> out;
    for (uint32_t i = 0; i < buffer.get_count(); ++i)
      out.insert(out.end(), buffer[i].data, buffer[i].data + buffer[i].length);
    return out;
  }
  std::vector<unsigned char> payload;
  SegmentBuffer buffer;
};

TEST_F(ThreeSegments, ConsumeKeepsEmptiedSegmentsAndIovecSkipsThem) {
  // Uses up exactly the first segment, which stays in the list with length 0, so the indexes of
  // the others do not shift.
  buffer.consume(100);
  EXPECT_EQ(lengths(buffer), (std::vector<uint64_t>{0, 200, 300}));
  EXPECT_EQ(buffer[1].data[0], 100);
  iovec io[4];
  ASSERT_EQ(buffer.fill_iovec(io, 4), 2u);
  EXPECT_EQ(io[0].iov_len, 200u);

  // Takes the 200 bytes left in the second segment and 50 of the third, whose data now starts at
  // offset 350, stored as 94.
  buffer.consume(250);
  EXPECT_EQ(lengths(buffer), (std::vector<uint64_t>{0, 0, 250}));
  EXPECT_EQ(buffer[2].data[0], static_cast<unsigned char>(350));
  // Asking for more than is left simply empties the buffer.
  buffer.consume(10000);
  EXPECT_EQ(buffer.get_length(), 0u);
  EXPECT_EQ(buffer.fill_iovec(io, 4), 0u);
}

TEST_F(ThreeSegments, LimitCutsAndFreesOwnedTail) {
  const struct {
    uint64_t n;
    uint64_t result;
    std::vector<uint64_t> lengths;
  } cases[] = {
      {250, 250, {100, 150}},
      {300, 300, {100, 200}},
      {1000, 600, {100, 200, 300}},
      {600, 600, {100, 200, 300}},
      {0, 0, {0}},
  };
  for (const auto& c : cases) {
    buffer.reset();  // each cut starts from the three segments afresh
    SetUp();
    // The result is the length after the cut, and a limit past the end changes nothing. 250
    // shortens the second segment to 150 and drops the third; 300 falls on a boundary and leaves
    // no empty segment behind, whereas 0 keeps one of length 0.
    EXPECT_EQ(buffer.limit(c.n), c.result) << c.n;
    EXPECT_EQ(lengths(buffer), c.lengths) << c.n;
    EXPECT_EQ(buffer.get_length(), c.result) << c.n;
  }
  SegmentBuffer empty;
  EXPECT_EQ(empty.limit(10), 0u);
}

TEST_F(ThreeSegments, GetFlatData) {
  unsigned char scratch[16];
  std::memset(scratch, 0xEE, sizeof scratch);
  // Offsets 95 to 104 lie in two segments, so the bytes are gathered in scratch. The 0xEE after
  // them shows that the copy stops at ten.
  const unsigned char* p = buffer.get_flat_data(95, 10, scratch, sizeof scratch);
  ASSERT_EQ(p, scratch);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 95 + i);
  EXPECT_EQ(scratch[10], 0xEE);

  // A range within one segment comes back as a pointer into that segment, so it is valid only as
  // long as the segment's memory.
  EXPECT_EQ(buffer.get_flat_data(10, 10, scratch, sizeof scratch), payload.data() + 10);
  EXPECT_EQ(buffer.get_flat_data(600, 1, scratch, sizeof scratch), nullptr);
  EXPECT_EQ(buffer.get_flat_data(595, 10, scratch, sizeof scratch), nullptr);  // runs out
  // A range as long as scratch itself is still served. Its last byte is offset 290 + 15 = 305,
  // stored as 49.
  const unsigned char* across = buffer.get_flat_data(290, 16, scratch, sizeof scratch);
  ASSERT_EQ(across, scratch);
  EXPECT_EQ(across[15], static_cast<unsigned char>(305));

  // Bytes that would need more scratch than the caller has are refused
  // rather than written past its end.
  unsigned char small[4] = {1, 2, 3, 4};
  // Offsets 98 to 105 cross a boundary and would need 8 bytes of scratch where 4 are given.
  EXPECT_EQ(buffer.get_flat_data(98, 8, small, sizeof small), nullptr);
  EXPECT_EQ(small[0], 1);
  EXPECT_EQ(buffer.get_flat_data(0, 8, small, sizeof small), payload.data());  // no copy, no scratch needed
}

TEST_F(ThreeSegments, ReplaceAcrossSegmentsStopsAtEnd) {
  const unsigned char ones[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Five bytes are left from offset 595, so the other five ones are dropped and the buffer does
  // not grow.
  buffer.replace(595, ones, 10);
  auto bytes = flat();
  ASSERT_EQ(bytes.size(), 600u);
  EXPECT_EQ(bytes[594], static_cast<unsigned char>(594));
  for (int i = 595; i < 600; ++i) EXPECT_EQ(bytes[i], 1);

  // Covers the last three bytes of the first segment and the first three of the second.
  buffer.replace(97, ones, 6);
  bytes = flat();
  EXPECT_EQ(bytes[96], 96);
  for (int i = 97; i < 103; ++i) EXPECT_EQ(bytes[i], 1);
  EXPECT_EQ(bytes[103], 103);

  // A start at the very end and a length of zero both leave the bytes as they are.
  buffer.replace(600, ones, 1);
  buffer.replace(0, ones, 0);
  EXPECT_EQ(flat(), bytes);
}

TEST_F(ThreeSegments, IovecOverflowReportsMaxPlusOne) {
  iovec io[2];
  // Three segments do not fit two entries, which the result 2 + 1 = 3 reports. Below, the same 3
  // means success, so a caller has to compare the result with its own maximum.
  EXPECT_EQ(buffer.fill_iovec(io, 2), 3u);
  iovec all[3];
  EXPECT_EQ(buffer.fill_iovec(all, 3), 3u);
  EXPECT_EQ(all[2].iov_len, 300u);
}

TEST_F(ThreeSegments, AddOtherBufferAppendsViewsOnly) {
  SegmentBuffer send(1);
  // Appends the segments without their ownership and without copying bytes, so the source must
  // outlive the views. The second copy starts at index 3, which makes index 4 the source's segment
  // 1.
  send.add(buffer);
  send.add(buffer);
  EXPECT_EQ(send.get_count(), 6u);
  EXPECT_EQ(send.get_length(), 1200u);
  for (uint32_t i = 0; i < send.get_count(); ++i) EXPECT_EQ(send[i].owned, nullptr);
  EXPECT_EQ(send[4].data, buffer[1].data);
  // Dropping the views frees nothing; the owner frees its own segments once.
  send.reset();
  EXPECT_EQ(buffer.get_length(), 600u);
}

TEST(SegmentBuffer, GrowthInsertAndReserve) {
  unsigned char bytes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  SegmentBuffer b(4);
  for (int i = 0; i < 4; ++i) b.add(Segment{nullptr, bytes + i, 1});
  EXPECT_EQ(b.get_capacity(), 4u);
  // The fifth segment exceeds the capacity of 4 and doubles it to 8. The returned pointer leads to
  // the segment in the enlarged list.
  Segment* fifth = b.add(Segment{nullptr, bytes + 4, 1});
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(fifth->data, bytes + 4);
  EXPECT_EQ(b.get_capacity(), 8u);

  // Positions from 0 to the count are valid, the count itself meaning the end; one further is
  // refused.
  EXPECT_TRUE(b.insert(owned_segment(2, 9), 0));
  EXPECT_TRUE(b.insert(Segment{nullptr, bytes + 7, 1}, b.get_count()));
  EXPECT_FALSE(b.insert(Segment{nullptr, bytes, 1}, b.get_count() + 1));
  EXPECT_EQ(lengths(b), (std::vector<uint64_t>{2, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(b[0].data[0], 9);
  EXPECT_EQ(b[1].data, bytes);
  EXPECT_EQ(b[6].data, bytes + 7);

  // Capacity is set to exactly the number asked for, here down from 8 to the seven segments in
  // use. A smaller number would cut segments off and is refused.
  EXPECT_FALSE(b.reserve(6));
  EXPECT_FALSE(b.reserve(0));
  EXPECT_TRUE(b.reserve(7));
  EXPECT_EQ(b.get_capacity(), 7u);
  EXPECT_EQ(b.get_length(), 8u);

  SegmentBuffer tiny(0);
  EXPECT_EQ(tiny.get_capacity(), 1u);
}

TEST(SegmentBuffer, ResetKeepsCapacityAndStopsAllocating) {
  SegmentBuffer b(2);
  unsigned char byte = 0;
  for (int i = 0; i < 5; ++i) b.add(Segment{nullptr, &byte, 1});
  uint32_t grown = b.get_capacity();
  unsigned char* header = b.allocate(12);
  unsigned char* trailer = b.allocate(2);
  // Small pieces are handed out one behind the other from the same memory.
  EXPECT_EQ(trailer, header + 12);
  unsigned char* big = b.allocate(4096);
  std::memset(big, 0, 4096);
  // Ends the use of the pieces handed out so far: the same sizes asked for in the same order get
  // the same addresses again, so old pointers would then share memory with new content.
  b.reset();
  EXPECT_EQ(b.get_count(), 0u);
  EXPECT_EQ(b.get_capacity(), grown);
  // The next packet with the same pieces gets the same memory.
  EXPECT_EQ(b.allocate(12), header);
  EXPECT_EQ(b.allocate(2), trailer);
  EXPECT_EQ(b.allocate(4096), big);
}

TEST(SegmentBuffer, MoveTransfersOwnership) {
  SegmentBuffer a;
  a.add(owned_segment(10, 3));
  // The source is left empty, so the ten bytes have one owner and are freed once.
  SegmentBuffer b(std::move(a));
  EXPECT_EQ(b.get_length(), 10u);
  EXPECT_EQ(a.get_count(), 0u);
  a.add(owned_segment(4, 1));  // a moved-from buffer is still usable
  EXPECT_EQ(a.get_length(), 4u);
  // b still owns its ten bytes here and has to free them before it takes over the four.
  b = std::move(a);
  EXPECT_EQ(b.get_length(), 4u);
}

TEST(SegmentBuffer, Dump) {
  unsigned char view[20] = {};
  SegmentBuffer b(4);
  b.add(owned_segment(10, 0x41));
  b.add(Segment{nullptr, view, 20});
  std::ostringstream plain;
  // The header shows count and capacity; an asterisk marks an owned segment and two spaces a view.
  b.dump(plain, false);
  EXPECT_EQ(plain.str(), "Buffer (2/4):\n* 10\n  20\nTotal length 30\n");

  SegmentBuffer one(1);
  one.add(owned_segment(3, 0x41));
  std::ostringstream hex;
  one.dump(hex, true);
  EXPECT_EQ(hex.str(),
            "Buffer (1/1):\n* 3\n"
            "0000: 414141                              | AAA\n"
            "Total length 3\n");
}

}  // namespace
