/*
 * Checks where the MPEG-2 parser puts the start and end marks of access points, first against
 * ffprobe's frame list for a generated stream, then on small payloads written out by hand. The
 * parser carries state from one call to the next, such as a half-matched start code and the packet
 * it holds, so packets go to one parser in stream order. A call can add marks to the packet
 * before, which is why the tests look at the earlier packet after parsing the later one.
 */
#include "indexer/mpeg2_parser.h"

#include <gtest/gtest.h>

#include "elementary_stream.h"

namespace Halvern::IndexGen {
namespace {

using Testing::ElementaryStream;
using Testing::VideoPackets;

// The payload comes as a std::string because it may contain zero bytes; callers with such bytes
// give the literal's length, or it would end at the first zero.
IndexPacket video_packet(const std::string& payload, std::uint64_t pes_header_length = 0) {
  IndexPacket packet;
  packet.packet.data.assign(payload.data(), payload.size());
  packet.pes_header_length = pes_header_length;
  return packet;
}

// Every key frame ffprobe lists is one access point, from the first byte of
// its sequence header to the byte before the next picture's start code.
TEST(MPEG2Parser, FindsTheKeyFramesFfprobeLists) {
  TestSupport::TempDir dir;
  const ElementaryStream stream =
      Testing::make_elementary_stream(dir, "-c:v mpeg2video -g 12 -bf 2 -b:v 400k", "mpeg2video");
  ASSERT_FALSE(stream.units.empty());
  std::vector<Testing::AccessUnit> keys;
  for (const auto& unit : stream.units)
    if (unit.key) keys.push_back(unit);
  ASSERT_GE(keys.size(), 4u);

  // The expected positions are the same in both rounds, so they count elementary stream bytes and
  // leave PES headers out. Each round needs a new parser, as state from the first would run into
  // the second.
  for (bool pes : {false, true}) {
    SCOPED_TRACE(pes ? "one PES per frame" : "no PES headers");
    VideoPackets video = VideoPackets::cut(stream, pes);
    MPEG2Parser parser;
    EXPECT_LE(video.parse_all(parser), 1);
    const auto found = Testing::access_points(video);
    ASSERT_EQ(found.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(found[i].start, keys[i].pos) << "access point " << i;
      ASSERT_TRUE(found[i].end) << "access point " << i;
      // The end is the last byte of the access point: a unit at 1000 with 500 bytes ends at 1499.
      EXPECT_EQ(*found[i].end, keys[i].pos + keys[i].size - 1) << "access point " << i;
    }
    for (std::size_t k = 0; k < video.packets.size(); ++k) {
      const bool has_start = std::any_of(video.packets[k].marks.begin(), video.packets[k].marks.end(),
                                         [](const Mark& m) { return m.type == MarkType::START; });
      EXPECT_EQ(video.packets[k].stream_header, has_start) << "packet " << k;
    }
  }
}

// The code's first two bytes are at 2 and 3 of the first packet, and its type arrives with the
// second. Both the mark and the stream header flag go to the packet where the code begins.
TEST(MPEG2Parser, StartCodeSplitOverTwoPackets) {
  MPEG2Parser parser;
  IndexPacket first = video_packet(std::string("\xAA\xBB\x00\x00", 4));
  IndexPacket second = video_packet(std::string("\x01\xB3\x12\x34", 4));
  parser.parse(first);
  parser.parse(second);
  ASSERT_EQ(first.marks.size(), 1u);
  EXPECT_EQ(first.marks[0].offset, 2);  // its payload size - 2
  EXPECT_EQ(first.marks[0].type, MarkType::START);
  EXPECT_TRUE(first.stream_header);
  EXPECT_TRUE(second.marks.empty());
  EXPECT_FALSE(second.stream_header);
}

// The second picture start code opens a new PES: the access point ends on
// the last byte of the packet before it.
TEST(MPEG2Parser, PictureAtTheStartOfAPesEndsThePacketBefore) {
  const std::string pes_header("\x00\x00\x01\xE0\x00\x00\x80\x00\x00", 9);
  MPEG2Parser parser;
  // The sequence header starts at 0 and its own picture at 5, which leaves the access point open.
  // The next picture code directly follows the 9-byte PES header, so the last video byte before it
  // is offset 10 here, not a header byte.
  IndexPacket sequence = video_packet(std::string("\x00\x00\x01\xB3\x11\x00\x00\x01\x00\x22\x33", 11));
  IndexPacket picture = video_packet(pes_header + std::string("\x00\x00\x01\x00\x44", 5), pes_header.size());
  parser.parse(sequence);
  parser.parse(picture);
  ASSERT_EQ(sequence.marks.size(), 2u);
  EXPECT_EQ(sequence.marks[0].type, MarkType::START);
  EXPECT_EQ(sequence.marks[0].offset, 0);
  EXPECT_EQ(sequence.marks[1].type, MarkType::END);
  EXPECT_EQ(sequence.marks[1].offset, 10);
  EXPECT_TRUE(picture.marks.empty());
}

// The first picture's code is at 4 to 7 and one data byte follows at 8. The sequence header at 9
// therefore ends the access point at 8 and starts the next at 9, with the end mark stored first.
TEST(MPEG2Parser, SequenceHeaderBeforeTheSecondPictureClosesAndReopens) {
  MPEG2Parser parser;
  IndexPacket packet = video_packet(std::string("\x00\x00\x01\xB3\x00\x00\x01\x00\x55\x00\x00\x01\xB3\x66", 14));
  parser.parse(packet);
  ASSERT_EQ(packet.marks.size(), 3u);
  EXPECT_EQ(packet.marks[0].type, MarkType::START);
  EXPECT_EQ(packet.marks[1].type, MarkType::END);
  EXPECT_EQ(packet.marks[1].offset, 8);
  EXPECT_EQ(packet.marks[2].type, MarkType::START);
  EXPECT_EQ(packet.marks[2].offset, 9);
}

// Scrambled bytes are not searched, and a start code cannot run into them.
TEST(MPEG2Parser, ScrambledPacketsAreNotScanned) {
  MPEG2Parser parser;
  IndexPacket before = video_packet(std::string("\x77\x00\x00", 3));
  IndexPacket scrambled = video_packet(std::string("\x01\xB3\x00\x00\x01\xB3", 6));
  scrambled.packet.scrambling = 2;
  // These two bytes would complete the zeros of the first packet if the match outlived the
  // scrambled packet between them.
  IndexPacket after = video_packet(std::string("\x01\xB3", 2));
  for (IndexPacket* p : {&before, &scrambled, &after}) parser.parse(*p);
  EXPECT_TRUE(before.marks.empty());
  EXPECT_TRUE(scrambled.marks.empty());
  EXPECT_TRUE(after.marks.empty());
}

// A packet with payload stays held until the next one with payload is parsed, since a start code
// there may still put a mark on it. The packet object must stay in place until then. An empty
// packet is neither held nor releases the one before.
TEST(MPEG2Parser, HoldsOnlyTheLastPacketWithPayload) {
  MPEG2Parser parser;
  IndexPacket a = video_packet("abc");
  IndexPacket empty = video_packet("");
  IndexPacket b = video_packet("def");
  parser.parse(a);
  EXPECT_EQ(a.state, PacketState::HELD);
  parser.parse(empty);
  EXPECT_EQ(a.state, PacketState::HELD);
  EXPECT_EQ(empty.state, PacketState::NEW);
  parser.parse(b);
  EXPECT_EQ(a.state, PacketState::NEW);
  EXPECT_EQ(b.state, PacketState::HELD);
}

}  // namespace
}  // namespace Halvern::IndexGen
