/*
 * Feeds PES headers given as hex to the reader and packets built in memory to the writer, then
 * compares bytes and fields. The cases sit in local tables walked by one loop, with SCOPED_TRACE
 * naming the case that failed. Reader and writer work through a BlockReader or BlockWriter whose
 * offset tells how far they got, so the offset is checked beside the fields. A stamp of -1.0
 * stands for an absent one, and a payload length of -1 for a packet whose length field is 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"
#include "support/hex.h"

namespace Torvex::MPEG {
namespace {

using TestSupport::from_hex;
using TestSupport::to_hex;
using Torvex::Channel::BlockReader;
using Torvex::Channel::BlockWriter;

// Time stamp bytes of 1.0 s (90000 ticks) behind the prefixes '0010' (PTS
// alone), '0011' (PTS before a DTS) and '0001' (DTS).
const std::string PTS_ALONE = "21 00 05 BF 21";
// A stamp is 33 bits cut into 3, 15 and 15, with a marker bit 1 behind each piece. 90000 = 2 *
// 32768 + 24464, so the pieces are 0, 2 and 24464; doubled and with the marker the last two give
// 00 05 and BF 21. The first byte is prefix, top piece and marker, here 0011 000 1 = 31.
const std::string PTS_BEFORE_DTS = "31 00 05 BF 21";
const std::string DTS = "11 00 05 BF 21";

// For video and audio the number is what is added to E0 or C0; for OTHER it is the whole stream
// id. Scrambling and alignment keep PESPacket's defaults.
PESPacket make_pes(PESPacket::Type type, std::uint8_t number, double pts, double dts, int stuffing = 0) {
  PESPacket p;
  p.type = type;
  p.stream_number = number;
  p.pts = pts;
  p.dts = dts;
  p.stuffing_length = stuffing;
  return p;
}

// Read cases whose header the writer gives back byte for byte, with the
// payload length the read returned.
TEST(PESReader, ReadsHeadersAndWritesThemBack) {
  // The length field counts three fixed bytes, the header data and the payload: 0x12 = 18 = 3 + 5
  // + 10 leaves a payload of 10. Stuffing is the header data beyond the stamps: 0x0C = 12 less two
  // stamps of 5 leaves 2. The flag byte B0 is 10 11 0000: scrambling 3, not aligned.
  struct Case {
    const char* what;
    std::string header;
    int payload_length;
    PESPacket expected;
  } cases[] = {
      {"video with PTS, aligned",
       from_hex("00 00 01 E3 00 12 84 80 05 " + PTS_ALONE),
       10,
       {3, PESPacket::Type::VIDEO, 0, true, 1.0, -1.0, 0}},
      {"audio with PTS, DTS and stuffing, unbounded",
       from_hex("00 00 01 C1 00 00 B0 C0 0C " + PTS_BEFORE_DTS + DTS + "FF FF"),
       -1,
       {1, PESPacket::Type::AUDIO, 3, false, 1.0, 1.0, 2}},
      {"no time stamps",
       from_hex("00 00 01 EF 01 00 80 00 03 FF FF FF"),
       250,
       {15, PESPacket::Type::VIDEO, 0, false, -1.0, -1.0, 3}},
      {"highest audio stream",
       from_hex("00 00 01 DF 00 08 80 80 05 " + PTS_ALONE),
       0,
       {31, PESPacket::Type::AUDIO, 0, false, 1.0, -1.0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bytes go on behind the header, so the offset check shows that read() stops at the payload
    // and not merely at the end of the data.
    const std::string bytes = c.header + std::string(300, '\x5A');
    BlockReader in(bytes.data(), bytes.size());
    PESReader reader(in);
    PESPacket packet;
    int payload_length = -99;
    ASSERT_TRUE(reader.read(packet, payload_length));
    EXPECT_EQ(payload_length, c.payload_length);
    EXPECT_EQ(in.offset, c.header.size());
    EXPECT_EQ(packet.stream_number, c.expected.stream_number);
    EXPECT_EQ(packet.type, c.expected.type);
    EXPECT_EQ(packet.scrambling, c.expected.scrambling);
    EXPECT_EQ(packet.data_alignment, c.expected.data_alignment);
    EXPECT_DOUBLE_EQ(packet.pts, c.expected.pts);
    EXPECT_DOUBLE_EQ(packet.dts, c.expected.dts);
    EXPECT_EQ(packet.stuffing_length, c.expected.stuffing_length);

    // The buffer is exactly as long as the header, so a write that needs one byte more fails.
    std::string back(c.header.size(), '\0');
    BlockWriter out(back.data(), back.size());
    PESWriter writer(out);
    ASSERT_TRUE(writer.write(packet, payload_length));
    EXPECT_EQ(to_hex(back), to_hex(c.header));
  }
}

TEST(PESReader, StreamsWithoutAnOptionalHeaderSkipTheirBody) {
  // The length 4 leads to offset 6 + 4 = 10, and the 47 behind it stays unread. The private stream
  // 2 body opens with 80 80 like an optional header, yet counts as body because of its stream id.
  // For BD the first body byte decides: 0B begins with the bits 00, not the 10 of a header.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"private stream 2", from_hex("00 00 01 BF 00 04 80 80 05 DD 47")},
      {"padding", from_hex("00 00 01 BE 00 04 FF FF FF FF 47")},
      {"private stream 1 whose body lacks the header's marker bits", from_hex("00 00 01 BD 00 04 0B 77 CC DD 47")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader in(c.bytes.data(), c.bytes.size());
    PESPacket packet;
    // Both fields are set beforehand to show how they differ: the read resets scrambling to 0 but
    // leaves pts alone, so a reused packet still holds its old stamp afterwards.
    packet.pts = 5.0;
    packet.scrambling = 2;
    int payload_length = -99;
    ASSERT_TRUE(PESReader(in).read(packet, payload_length));
    EXPECT_EQ(packet.type, PESPacket::Type::OTHER);
    // The cast is needed because char may be signed, and BF would then compare as -65.
    EXPECT_EQ(packet.stream_number, static_cast<std::uint8_t>(c.bytes[3]));
    EXPECT_EQ(packet.scrambling, 0);
    EXPECT_EQ(packet.pts, 5.0);
    // The length is 0 although a body followed, because the read has already skipped it.
    EXPECT_EQ(payload_length, 0);
    EXPECT_EQ(in.offset, 10u);
  }
}

// AC-3, DTS, subtitles and teletext travel as private stream 1, whose
// header holds their time stamps as audio's does.
TEST(PESReader, PrivateStreamsCarryTheirStamps) {
  // Here the byte after the length begins with the bits 10, so a header is parsed and the payload
  // is left to the caller. In the second case 0x10 = 16 = 3 + 12 + 1, a payload of one byte.
  struct Case {
    const char* what;
    std::string header;
    int payload_length;
    double pts;
    double dts;
  } cases[] = {
      {"AC-3 with PTS", from_hex("00 00 01 BD 00 12 84 80 05 " + PTS_ALONE), 10, 1.0, -1.0},
      {"with PTS, DTS and stuffing", from_hex("00 00 01 BD 00 10 80 C0 0C " + PTS_BEFORE_DTS + DTS + "FF FF"), 1, 1.0,
       1.0},
      {"extended stream id, no stamps", from_hex("00 00 01 FD 00 08 80 00 00"), 5, -1.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.header + std::string(20, '\x0B');
    BlockReader in(bytes.data(), bytes.size());
    PESPacket packet;
    int payload_length = -99;
    ASSERT_TRUE(PESReader(in).read(packet, payload_length));
    EXPECT_EQ(packet.type, PESPacket::Type::OTHER);
    EXPECT_EQ(packet.stream_number, static_cast<std::uint8_t>(c.header[3]));
    EXPECT_EQ(payload_length, c.payload_length);
    EXPECT_EQ(in.offset, c.header.size());
    EXPECT_DOUBLE_EQ(packet.pts, c.pts);
    EXPECT_DOUBLE_EQ(packet.dts, c.dts);
  }
}

TEST(PESReader, RefusesBrokenHeaders) {
  // How far a failed read moves the input depends on where the fault shows. DTS without PTS is
  // refused after the 9 fixed bytes, a header length of 3 at 9 + 3 = 12, and a packet length of 5,
  // less than 3 + 5, once the header is read at 14. Data that ends inside the header is used up
  // (11 and 8), while a body cut short stays unread at 6.
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t consumed;
  } cases[] = {
      {"wrong start code: four bytes consumed", from_hex("00 00 02 E0 00 00 80 00 00"), 4},
      {"DTS without PTS", from_hex("00 00 01 E0 00 00 80 40 05 " + DTS), 9},
      {"time stamps longer than the header", from_hex("00 00 01 E0 00 00 80 80 03 21 00 05 BF 21"), 12},
      {"header longer than the packet", from_hex("00 00 01 E0 00 05 80 80 05 " + PTS_ALONE), 14},
      {"data ends in the time stamp", from_hex("00 00 01 E0 00 00 80 80 05 21 00"), 11},
      {"data ends in another stream's body", from_hex("00 00 01 BF 00 10 AA"), 6},
      {"data ends in a private stream's header", from_hex("00 00 01 BD 00 10 80 80"), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader in(c.bytes.data(), c.bytes.size());
    PESReader reader(in);
    PESPacket packet;
    // A failed read must leave the caller's packet and length untouched, so both start with values
    // that these headers would not give.
    packet.stream_number = 9;
    int payload_length = -99;
    EXPECT_FALSE(reader.read(packet, payload_length));
    EXPECT_EQ(in.offset, c.consumed);
    EXPECT_EQ(packet.stream_number, 9);
    EXPECT_EQ(payload_length, -99);
  }
}

TEST(PESReader, ReadPacketSkipsThePayload) {
  // The length 0x0B = 11 = 3 + 5 + 3 ends the packet at 6 + 11 = 17, right before the next start
  // code.
  const std::string bounded = from_hex("00 00 01 E0 00 0B 80 80 05 " + PTS_ALONE + "01 02 03 00 00 01 E0");
  BlockReader in(bounded.data(), bounded.size());
  PESReader reader(in);
  PESPacket packet;
  ASSERT_TRUE(reader.read_packet(packet));
  EXPECT_EQ(in.offset, 17u);

  // An unbounded packet runs to the end of the data.
  const std::string unbounded = from_hex("00 00 01 E0 00 00 80 00 00") + std::string(500, 'x');
  BlockReader all(unbounded.data(), unbounded.size());
  PESReader all_reader(all);
  ASSERT_TRUE(all_reader.read_packet(packet));
  EXPECT_EQ(all.offset, unbounded.size());

  // 15 bytes hold the whole header of 14 but one of three payload bytes, so it is the skipping of
  // the payload that fails.
  BlockReader cut(bounded.data(), 15);
  PESReader cut_reader(cut);
  EXPECT_FALSE(cut_reader.read_packet(packet));
}

TEST(PESWriter, WritesHeaders) {
  PESPacket aligned = make_pes(PESPacket::Type::AUDIO, 5, -1.0, -1.0, 2);
  aligned.scrambling = 1;
  aligned.data_alignment = true;
  // Without stamps 65532 + 3 = 65535 just fits the length field; one byte more and 0 is written,
  // as for -1. OTHER drops the stamp and stuffing it was given, and its length counts the payload
  // alone. The flag byte 94 is 80 with scrambling 1 (10) and alignment (04).
  struct Case {
    const char* what;
    PESPacket packet;
    int payload_length;
    std::string header;
  } cases[] = {
      {"PTS alone", make_pes(PESPacket::Type::VIDEO, 0, 1.0, -1.0), 10,
       from_hex("00 00 01 E0 00 12 80 80 05 " + PTS_ALONE)},
      {"PTS and DTS", make_pes(PESPacket::Type::VIDEO, 0, 1.0, 1.0), 0,
       from_hex("00 00 01 E0 00 0D 80 C0 0A " + PTS_BEFORE_DTS + DTS)},
      {"flags and stuffing", aligned, 100, from_hex("00 00 01 C5 00 69 94 00 02 FF FF")},
      {"unbounded", make_pes(PESPacket::Type::VIDEO, 1, -1.0, -1.0), -1, from_hex("00 00 01 E1 00 00 80 00 00")},
      {"too long for the length field", make_pes(PESPacket::Type::VIDEO, 1, -1.0, -1.0), 65533,
       from_hex("00 00 01 E1 00 00 80 00 00")},
      {"longest that fits the length field", make_pes(PESPacket::Type::VIDEO, 1, -1.0, -1.0), 65532,
       from_hex("00 00 01 E1 FF FF 80 00 00")},
      {"other stream: no optional header", make_pes(PESPacket::Type::OTHER, 0xBD, 1.0, -1.0, 4), 4,
       from_hex("00 00 01 BD 00 04")},
      // 100000 s is 9e9 ticks: past 2^33, so 410065408 (0x18711A00) is written.
      {"PTS wraps at 33 bits", make_pes(PESPacket::Type::VIDEO, 0, 100000.0, -1.0), -1,
       from_hex("00 00 01 E0 00 00 80 80 05 21 61 C5 34 01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // write() puts out the header alone, so this is room enough even for a payload length of
    // 65532.
    unsigned char buffer[300];
    BlockWriter out(buffer, sizeof buffer);
    PESWriter writer(out);
    ASSERT_TRUE(writer.write(c.packet, c.payload_length));
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(buffer), out.offset)), to_hex(c.header));
  }
}

// A time stamp read as seconds is written back as the same count, whatever
// the count: the seconds often come out a hair below it.
TEST(PESWriter, TimeStampsSurviveAReadAndAWriteBack) {
  // The step comes to 429261 ticks, which spreads 20011 counts over the 33-bit range.
  constexpr std::uint64_t LIMIT = std::uint64_t(1) << 33;
  // Mismatches are summed so that a rounding error gives one failure with a count, not thousands.
  int changed = 0;
  for (std::uint64_t ticks = 0; ticks < LIMIT; ticks += LIMIT / 20011 + 1) {
    const double stamp = static_cast<double>(ticks) / 90000.0;
    unsigned char buffer[32];
    BlockWriter out(buffer, sizeof buffer);
    ASSERT_TRUE(PESWriter(out).write(make_pes(PESPacket::Type::VIDEO, 0, stamp, stamp), -1));
    BlockReader in(buffer, out.offset);
    PESPacket back;
    int length = 0;
    ASSERT_TRUE(PESReader(in).read(back, length));
    // Exact comparison of doubles works because equal counts divided alike give equal values; a
    // lost tick would move the stamp by 1/90000 s.
    changed += (back.pts != stamp) + (back.dts != stamp);
  }
  EXPECT_EQ(changed, 0);
}

// Only the stamps' counts change: their prefixes and marker bits, the flags
// (priority, copyright) and the stuffing stay as they were.
TEST(PESWriter, ShiftsTimeStampsInPlace) {
  // The shift is subtracted, so positive ticks make stamps earlier. 90000 - (-90000) = 180000 = 5
  // * 32768 + 16160 gives 00 0B 7E 41, and 90000 - 90001 wraps to 2^33 - 1, all ones. The stuffing
  // byte AB differs from the FF that the writer puts out, so a header written anew would show.
  struct Case {
    const char* what;
    std::string header;
    std::int64_t ticks;
    std::string shifted;
  } cases[] = {
      {"PTS alone, earlier", "00 00 01 BD 00 12 8D 80 05 " + PTS_ALONE, 90000, "00 00 01 BD 00 12 8D 80 05 21 00 01 00 01"},
      {"PTS and DTS, later, stuffing kept", "00 00 01 E0 00 00 84 C0 0B " + PTS_BEFORE_DTS + DTS + "AB",
       -90000, "00 00 01 E0 00 00 84 C0 0B 31 00 0B 7E 41 11 00 0B 7E 41 AB"},
      {"wraps below zero", "00 00 01 C0 00 00 80 80 05 " + PTS_ALONE, 90001,
       "00 00 01 C0 00 00 80 80 05 2F FF FF FF FF"},
      {"no stamps: nothing moves", "00 00 01 E0 00 00 80 00 00", 5, "00 00 01 E0 00 00 80 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = from_hex(c.header);
    BlockReader in(bytes.data(), bytes.size());
    PESPacket packet;
    int payload_length = 0;
    ASSERT_TRUE(PESReader(in).read(packet, payload_length));
    // The shift takes the packet as well as the raw bytes, so the header has to be read first; the
    // pointer is to the start code.
    shift_time_stamps(reinterpret_cast<std::uint8_t*>(bytes.data()), packet, c.ticks);
    EXPECT_EQ(to_hex(bytes), to_hex(from_hex(c.shifted)));
  }
}

TEST(PESWriter, RefusesWhatItCannotWrite) {
  // The header length is one byte: two stamps and 246 bytes of stuffing make 256, one too many.
  // The channel of 18 bytes is one short of 9 + 10 = 19.
  struct Case {
    const char* what;
    PESPacket packet;
    size_t room;
  } cases[] = {
      {"DTS without PTS", make_pes(PESPacket::Type::VIDEO, 0, -1.0, 1.0), 300},
      {"header longer than 255 bytes", make_pes(PESPacket::Type::VIDEO, 0, 1.0, 1.0, 246), 300},
      {"negative stuffing", make_pes(PESPacket::Type::VIDEO, 0, 1.0, -1.0, -1), 300},
      {"PTS that is no time", make_pes(PESPacket::Type::VIDEO, 0, INFINITY, -1.0), 300},
      {"DTS that is no time", make_pes(PESPacket::Type::VIDEO, 0, 1.0, INFINITY), 300},
      {"channel too short", make_pes(PESPacket::Type::VIDEO, 0, 1.0, 1.0), 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buffer[300];
    BlockWriter out(buffer, c.room);
    PESWriter writer(out);
    EXPECT_FALSE(writer.write(c.packet, 10));
    // A refused write leaves nothing behind, so the caller can go on at the same place.
    EXPECT_EQ(out.offset, 0u);
  }
  // 245 bytes of stuffing beside both time stamps is the most there is room for.
  unsigned char buffer[300];
  BlockWriter out(buffer, sizeof buffer);
  PESWriter writer(out);
  EXPECT_TRUE(writer.write(make_pes(PESPacket::Type::VIDEO, 0, 1.0, 1.0, 245), 0));
  EXPECT_EQ(out.offset, 9u + 255);
}

TEST(PESWriter, WritePacketAddsThePayload) {
  // The payload has 4 + 8 = 12 bytes, which gives the length 3 + 5 + 12 = 20 = 0x14 below.
  const std::string payload = from_hex("00 00 01 B3") + " picture";
  std::string bytes(64, '\0');
  BlockWriter out(bytes.data(), bytes.size());
  PESWriter writer(out);
  ASSERT_TRUE(writer.write_packet(make_pes(PESPacket::Type::VIDEO, 0, 1.0, -1.0), payload));
  bytes.resize(out.offset);
  EXPECT_EQ(bytes, from_hex("00 00 01 E0 00 14 80 80 05 " + PTS_ALONE) + payload);

  // A payload too long for the length field is written whole behind a length of 0.
  std::string big_payload(70000, 'v');
  std::string big(80000, '\0');
  BlockWriter big_out(big.data(), big.size());
  PESWriter big_writer(big_out);
  ASSERT_TRUE(big_writer.write_packet(make_pes(PESPacket::Type::VIDEO, 0, -1.0, -1.0), big_payload));
  EXPECT_EQ(big_out.offset, 9u + 70000);
  EXPECT_EQ(to_hex(big.substr(0, 9)), "00 00 01 E0 00 00 80 00 00");
}

}  // namespace
}  // namespace Torvex::MPEG
