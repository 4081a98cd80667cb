/*
 * Checks reading and writing of the front part of 188-byte transport packets: the 4-byte header
 * and the adaptation field with its flags, PCR and stuffing. Reader and writer stop where the
 * payload begins and report its length, so in the successful cases the channel offset and that
 * length add up to 188. The payload length and the continuity counter are passed to the writer by
 * reference, as an offer going in and as the result coming out. Further tests read whole packets,
 * cut a payload into packets and rewrite headers in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"
#include "support/hex.h"

namespace Torvex::MPEG {
namespace {

using TestSupport::from_hex;
using TestSupport::to_hex;
using Torvex::Channel::BlockReader;
using Torvex::Channel::BlockWriter;

// A whole packet: the header bytes given, then payload bytes counting up.
std::string packet_of(const std::string& header_hex) {
  std::string bytes = from_hex(header_hex);
  // The count shows in the payload, so a header written one byte too long or too short changes
  // bytes that a comparison will notice. 188 is the fixed packet size.
  for (unsigned i = 0; bytes.size() < 188; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// The adaptation field of a packet with PCR base 90000 (1 s), extension 0.
const char* const PCR_ONE_SECOND = "00 00 AF C8 7E 00";

// The PCR bytes 00 00 AF C8 7E 00 hold a 33-bit base: AF C8 is 45000, doubled and joined by the
// top bit of 7E (0) to give 90000. The next six bits are reserved, and the last nine are the
// extension. In 00 00 00 00 FF 2B the base is 1 and the extension 0x12B = 299, or 599 ticks of 27
// MHz. A PCR of -1.0 stands for a packet without one.
TEST(TSReader, ReadsHeaders) {
  struct Case {
    const char* what;
    std::string bytes;
    int payload_length;
    TSPacket expected;
  } cases[] = {
      {"plain header", packet_of("47 41 00 17"), 184, {0x100, true, false, false, 0, -1.0, 7}},
      {"error and priority bits are not kept",
       packet_of("47 BF FF D5"),
       184,
       {0x1FFF, false, false, false, 3, -1.0, 5}},
      {"empty adaptation field", packet_of("47 00 11 35 00"), 183, {0x11, false, false, false, 0, -1.0, 5}},
      {"flags only", packet_of("47 00 11 30 01 C0"), 182, {0x11, false, true, true, 0, -1.0, 0}},
      {"PCR of one second",
       packet_of(std::string("47 00 11 3A 07 10 ") + PCR_ONE_SECOND),
       176,
       {0x11, false, false, false, 0, 1.0, 10}},
      {"PCR with extension",
       packet_of("47 00 11 30 07 50 00 00 00 00 FF 2B"),
       176,
       {0x11, false, false, true, 0, (300 * 1 + 299) / 27000000.0, 0}},
      {"other fields of a long adaptation field are skipped",
       packet_of("47 00 11 30 14 12 00 00 AF C8 7E 00"),
       163,
       {0x11, false, false, false, 0, 1.0, 0}},
      {"adaptation field only",
       packet_of(std::string("47 00 11 24 B7 10 ") + PCR_ONE_SECOND),
       0,
       {0x11, false, false, false, 0, 1.0, 4}},
      {"payload flagged but no room left", packet_of("47 00 11 34 B7 00"), 0, {0x11, false, false, false, 0, -1.0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader in(c.bytes.data(), c.bytes.size());
    TSReader reader(in);
    TSPacket packet;
    // A length that cannot occur shows that the read really sets it, also where the right answer
    // is 0.
    int payload_length = -99;
    ASSERT_TRUE(reader.read(packet, payload_length));
    EXPECT_EQ(payload_length, c.payload_length);
    // The reader stops at the first payload byte. A field of 7 bytes gives 4 + 1 + 7 = 12 bytes
    // read and a payload of 176.
    EXPECT_EQ(in.offset, 188u - static_cast<unsigned>(c.payload_length));
    EXPECT_EQ(packet.pid, c.expected.pid);
    EXPECT_EQ(packet.payload_unit_start, c.expected.payload_unit_start);
    EXPECT_EQ(packet.discontinuity, c.expected.discontinuity);
    EXPECT_EQ(packet.random_access, c.expected.random_access);
    EXPECT_EQ(packet.scrambling, c.expected.scrambling);
    EXPECT_DOUBLE_EQ(packet.pcr, c.expected.pcr);
    EXPECT_EQ(packet.continuity_counter, c.expected.continuity_counter);

    // The same packet parsed in memory.
    TSPacket parsed;
    int parsed_length = -99;
    std::size_t header = 0;
    // parse works on a byte array without a channel and must agree with read; its last argument
    // receives the number of bytes in front of the payload.
    ASSERT_TRUE(TSReader::parse(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), parsed,
                                parsed_length, header));
    EXPECT_EQ(parsed_length, payload_length);
    EXPECT_EQ(header, in.offset);
    EXPECT_EQ(parsed.pid, packet.pid);
    EXPECT_DOUBLE_EQ(parsed.pcr, packet.pcr);
    EXPECT_EQ(parsed.continuity_counter, packet.continuity_counter);
    EXPECT_EQ(parsed.random_access, packet.random_access);
  }
}

TEST(TSReader, RefusesHeadersThatDescribeNoPacket) {
  struct Case {
    const char* what;
    std::string bytes;
    // How far the channel moves depends on where the fault shows. A field length of B8 = 184 is
    // refused after 5 bytes, since 183 is the most that fits. The PCR that does not fit is noticed
    // after the field's 6 bytes are in, at 11.
    uint64_t consumed;
  } cases[] = {
      {"wrong sync byte: only it is consumed", packet_of("46 41 00 17"), 1},
      {"adaptation field longer than the packet", packet_of("47 00 11 30 B8 00"), 5},
      {"PCR flag in a field too short for it", packet_of("47 00 11 30 06 10 00 00 AF C8 7E"), 11},
      {"reserved adaptation_field_control", packet_of("47 00 11 05"), 4},
      {"no payload and an adaptation field that leaves room", packet_of("47 00 11 20 10 00"), 5},
      {"data ends in the header", from_hex("47 00"), 2},
      {"data ends in the adaptation field", from_hex("47 00 11 30 07 10 00 00"), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader in(c.bytes.data(), c.bytes.size());
    TSReader reader(in);
    TSPacket packet;
    // Recognisable values show that a failed read leaves the caller's packet alone, including
    // fields it had parsed before the fault.
    packet.pid = 0x1234;
    packet.pcr = 7.0;
    int payload_length = -99;
    EXPECT_FALSE(reader.read(packet, payload_length));
    EXPECT_EQ(in.offset, c.consumed);
    EXPECT_EQ(packet.pid, 0x1234);
    EXPECT_EQ(packet.pcr, 7.0);
    EXPECT_EQ(payload_length, -99);

    // In memory: as far as a channel would have been read.
    std::size_t length = 0;
    EXPECT_FALSE(TSReader::parse(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), packet,
                                 payload_length, length));
    // On failure the last argument tells how many bytes were looked at, and it matches the
    // channel's offset.
    EXPECT_EQ(length, c.consumed);
    EXPECT_EQ(packet.pid, 0x1234);
  }
}

// read_packet takes the header and then skips the payload, so calls in a row land on one packet
// after another.
TEST(TSReader, ReadPacketSkipsToTheNextPacket) {
  const std::string bytes = packet_of("47 00 21 30 07 10 " + std::string(PCR_ONE_SECOND)) + packet_of("47 40 22 11");
  BlockReader in(bytes.data(), bytes.size());
  TSReader reader(in);
  TSPacket packet;
  ASSERT_TRUE(reader.read_packet(packet));
  EXPECT_EQ(packet.pid, 0x21);
  EXPECT_EQ(in.offset, 188u);
  ASSERT_TRUE(reader.read_packet(packet));
  EXPECT_EQ(packet.pid, 0x22);
  // The same TSPacket is used again. Its PCR must go back to -1.0 and not keep the one second from
  // the packet before.
  EXPECT_EQ(packet.pcr, -1.0);
  EXPECT_EQ(in.offset, 376u);
  EXPECT_FALSE(reader.read_packet(packet));

  // A packet cut short fails in the skip.
  BlockReader short_in(bytes.data(), 100);
  TSReader short_reader(short_in);
  EXPECT_FALSE(short_reader.read_packet(packet));
}

TSPacket make_packet(std::uint16_t pid, bool start, double pcr = -1.0, bool discontinuity = false,
                     bool random_access = false) {
  // The counter and the scrambling bits stay at their defaults; the writer takes the counter as an
  // argument of its own.
  TSPacket p;
  p.pid = pid;
  p.payload_unit_start = start;
  p.pcr = pcr;
  p.discontinuity = discontinuity;
  p.random_access = random_access;
  return p;
}

// The adaptation field makes up the difference when the payload is short. With a PCR and 100 bytes
// offered, its length is 188 - 5 - 100 = 83 (0x53): 7 for flags and PCR and 76 of stuffing. One
// spare byte is just a length of 0, and two are a length of 1 and a flags byte. When flags or a
// PCR need room, the payload gives way, so 180 offered becomes 176.
TEST(TSWriter, WritesHeaders) {
  const std::string ff(182, '\xFF');
  struct Case {
    const char* what;
    TSPacket packet;
    int offered;
    int counter;
    std::string header;
    int fitted;
    int next_counter;
  } cases[] = {
      {"full payload: plain header", make_packet(0x100, true), 184, 7, from_hex("47 41 00 17"), 184, 8},
      {"more than fits", make_packet(0x100, false), 1000, 0, from_hex("47 01 00 10"), 184, 1},
      {"183: empty adaptation field", make_packet(0x100, false), 183, 12, from_hex("47 01 00 3C 00"), 183, 13},
      {"182: flags byte of 0", make_packet(0x100, false), 182, 1, from_hex("47 01 00 31 01 00"), 182, 2},
      {"flags take room from the payload", make_packet(0x100, false, -1.0, true, true), 184, 1,
       from_hex("47 01 00 31 01 C0"), 182, 2},
      {"counter wraps", make_packet(0x100, false), 184, 15, from_hex("47 01 00 1F"), 184, 0},
      // Without payload the counter is not advanced and stays as it was, so
      // a receiver's continuity check still holds.
      {"no payload", make_packet(0x100, false), 0, 5, from_hex("47 01 00 25 B7 00") + ff, 0, 5},
      {"PCR, no stuffing", make_packet(0x1FFF, false, 1.0), 180, 3,
       from_hex("47 1F FF 33 07 10 ") + from_hex(PCR_ONE_SECOND), 176, 4},
      {"PCR and stuffing", make_packet(0x100, false, 1.0), 100, 3,
       from_hex("47 01 00 33 53 10 ") + from_hex(PCR_ONE_SECOND) + std::string(76, '\xFF'), 100, 4},
      // 2^-10 s is 26367.1875 ticks of 27 MHz: base 87, extension 267.
      {"PCR extension", make_packet(0x100, false, 0.0009765625), 176, 0,
       from_hex("47 01 00 30 07 10 00 00 00 2B FF 0B"), 176, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buffer[188];
    BlockWriter out(buffer, sizeof buffer);
    TSWriter writer(out);
    int length = c.offered;
    int counter = c.counter;
    ASSERT_TRUE(writer.write(c.packet, length, counter));
    // Only the part before the payload is written; the payload bytes are left to the caller.
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(buffer), out.offset)), to_hex(c.header));
    EXPECT_EQ(length, c.fitted);
    EXPECT_EQ(counter, c.next_counter);
    EXPECT_EQ(out.offset + static_cast<unsigned>(length), 188u);
  }
}

TEST(TSWriter, ClockValuesWrapAt33Bits) {
  // 100000 s is 9e9 ticks of 90 kHz: past 2^33, so the base wraps to 410065408.
  unsigned char buffer[188];
  BlockWriter out(buffer, sizeof buffer);
  TSWriter writer(out);
  // 176 is what remains beside a PCR, so the packet needs no stuffing.
  int length = 176;
  int counter = 0;
  ASSERT_TRUE(writer.write(make_packet(0x100, false, 100000.0), length, counter));
  BlockReader in(buffer, sizeof buffer);
  TSReader reader(in);
  TSPacket back;
  ASSERT_TRUE(reader.read(back, length));
  EXPECT_DOUBLE_EQ(back.pcr, 410065408 / 90000.0);
}

// A PCR read as seconds is written back as the same count, whatever the
// count: the seconds often come out a hair below it.
TEST(TSWriter, PCRsSurviveAReadAndAWriteBack) {
  // The number of different PCR values: 2^33 bases with 300 extension values each.
  constexpr std::uint64_t LIMIT = (std::uint64_t(1) << 33) * 300;
  int changed = 0;
  // The step is 128778191 ticks, 191 more than a multiple of 300, so the samples spread over the
  // whole range and go through differing extensions.
  for (std::uint64_t ticks = 0; ticks < LIMIT; ticks += LIMIT / 20011 + 1) {
    const double pcr = static_cast<double>(ticks) / 27000000.0;
    unsigned char buffer[188];
    BlockWriter out(buffer, sizeof buffer);
    int length = 176;
    int counter = 0;
    ASSERT_TRUE(TSWriter(out).write(make_packet(0x100, false, pcr), length, counter));
    BlockReader in(buffer, sizeof buffer);
    TSPacket back;
    ASSERT_TRUE(TSReader(in).read(back, length));
    // The exact comparison is intended: the same count gives the same double, while one lost tick
    // gives another. Counting the misses keeps a failure to one message instead of thousands.
    changed += back.pcr != pcr;
  }
  EXPECT_EQ(changed, 0);
}

TEST(TSWriter, RefusesWhatItCannotWrite) {
  struct Case {
    const char* what;
    TSPacket packet;
    int offered;
    size_t room;
  } cases[] = {
      {"negative payload length", make_packet(0x100, false), -1, 188},
      {"PID above 13 bits", make_packet(0x2000, false), 184, 188},
      {"PCR that is no time", make_packet(0x100, false, INFINITY), 184, 188},
      {"channel too short for the header", make_packet(0x100, false, 1.0), 100, 50},
  };
  // A PCR and 100 payload bytes need 88 bytes in front of the payload, more than the 50 in the
  // last case. A refusal leaves the channel, the length and the counter untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buffer[188];
    BlockWriter out(buffer, c.room);
    TSWriter writer(out);
    int length = c.offered;
    int counter = 4;
    EXPECT_FALSE(writer.write(c.packet, length, counter));
    EXPECT_EQ(out.offset, 0u);
    EXPECT_EQ(length, c.offered);
    EXPECT_EQ(counter, 4);
  }
}

// The filters rewrite packets in place: whatever adaptation field a packet
// has, writing back its header with the payload length the read returned
// must take exactly the same bytes, so its payload stays where it was.
TEST(TSWriter, WriteBackKeepsEveryAdaptationLength) {
  // From an empty field to 183 bytes, which fills the packet and leaves no payload.
  for (int field_length = 0; field_length <= 183; ++field_length) {
    for (bool pcr : {false, true}) {
      // A PCR needs the flags byte and 6 more bytes, so shorter fields cannot carry one.
      if (pcr && field_length < 7) continue;
      SCOPED_TRACE("adaptation length " + std::to_string(field_length) + (pcr ? " with PCR" : ""));
      const bool has_payload = field_length < 183;
      std::string bytes = from_hex("47 45 67");
      // 0x30 marks adaptation field and payload, 0x20 the field alone; the low bits set the
      // counter to 9.
      bytes += static_cast<char>((has_payload ? 0x30 : 0x20) | 0x09);
      bytes += static_cast<char>(field_length);
      // 0x50 is random access with PCR and 0x80 is discontinuity. A field of length 0 has no flags
      // byte at all.
      if (field_length > 0) bytes += static_cast<char>(pcr ? 0x50 : 0x80);
      if (pcr) bytes += from_hex("12 34 56 78 FF 2A");
      while (bytes.size() < 5u + static_cast<unsigned>(field_length)) bytes += '\xFF';
      // packet_of takes hex, so the bytes are turned into text first. It then fills the rest of
      // the packet with the counting payload.
      bytes = packet_of(to_hex(bytes));

      BlockReader in(bytes.data(), bytes.size());
      TSReader reader(in);
      TSPacket packet;
      int payload_length = 0;
      ASSERT_TRUE(reader.read(packet, payload_length));

      std::string copy = bytes;
      BlockWriter out(copy.data(), copy.size());
      TSWriter writer(out);
      int length = payload_length;
      // Handing back the counter that was read keeps the packet's number; a counter moved on by
      // one would change the fourth byte.
      int counter = packet.continuity_counter;
      // The header goes over the start of a full copy, so the comparison below covers the
      // rewritten bytes and the payload behind them.
      ASSERT_TRUE(writer.write(packet, length, counter));
      EXPECT_EQ(length, payload_length);
      EXPECT_EQ(out.offset, in.offset);
      EXPECT_EQ(to_hex(copy), to_hex(bytes));
    }
  }
}

TEST(TSWriter, WritePacketCutsAPayloadIntoPackets) {
  std::string payload;
  // 7 is odd, so the values repeat only after 256 bytes and a lost or doubled piece of payload
  // would show.
  for (int i = 0; i < 400; ++i) payload += static_cast<char>(i * 7);
  std::string stream(3 * 188, '\0');
  BlockWriter out(stream.data(), stream.size());
  TSWriter writer(out);
  int counter = 14;
  size_t sent = 0;
  for (bool first = true; sent < payload.size(); first = false) {
    // All that is left is offered, and the length comes back as what the packet took: 176 beside
    // the PCR, then 184, then the last 40 with stuffing.
    int length = static_cast<int>(payload.size() - sent);
    ASSERT_TRUE(writer.write_packet(make_packet(0x42, first, first ? 2.0 : -1.0),
                                    reinterpret_cast<const std::uint8_t*>(payload.data() + sent), length, counter));
    sent += static_cast<size_t>(length);
  }
  EXPECT_EQ(out.offset, 3u * 188);
  // Three packets with payload move the counter from 14 over 15 and 0 to 1, as it has four bits.
  EXPECT_EQ(counter, 1);

  // Read back: three packets, counters 14, 15, 0, the payload whole.
  BlockReader in(stream.data(), stream.size());
  TSReader reader(in);
  std::string back;
  for (int expected_counter : {14, 15, 0}) {
    TSPacket packet;
    int length = 0;
    ASSERT_TRUE(reader.read(packet, length));
    EXPECT_EQ(packet.continuity_counter, expected_counter);
    EXPECT_EQ(packet.payload_unit_start, expected_counter == 14);
    EXPECT_EQ(packet.pcr, expected_counter == 14 ? 2.0 : -1.0);
    // After the header is read the offset points at the payload. The skip then puts the reader on
    // the next sync byte.
    back += stream.substr(in.offset, static_cast<size_t>(length));
    in.skip(static_cast<size_t>(length));
  }
  EXPECT_EQ(back, payload);

  // A payload that is not there is refused.
  int length = 10;
  EXPECT_FALSE(writer.write_packet(make_packet(0x42, false), nullptr, length, counter));
}

}  // namespace
}  // namespace Torvex::MPEG
