/*
 * Checks how packetise splits one Packet into 188-byte transport stream packets, appends them to a
 * string and moves the caller's continuity counter on. The tests build a payload with packet_of,
 * packetise it, take the bytes apart again with fields_of and compare the result with what went
 * in. fields_of does its own bit arithmetic instead of calling a stream reader, so the expected
 * layout can be read here.
 */
#include "indexer/packetise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Halvern::IndexGen {
namespace {

// One 188-byte packet taken apart field by field.
struct PacketFields {
  std::uint16_t pid = 0;
  bool payload_unit_start = false;
  int scrambling = 0;
  std::uint32_t continuity = 0;
  bool has_adaptation = false;
  // -1 means no adaptation field; 0 means a field that is nothing but its length byte and so has
  // no flags.
  int adaptation_length = -1;
  bool discontinuity = false;
  bool random_access = false;
  double pcr = -1;
  // Stays true when there is no stuffing, so only a wrong byte can clear it.
  bool stuffing_is_ff = true;
  std::string payload;
};

// Uses EXPECT throughout because gtest's ASSERT macros need a function returning void. The caller
// must make sure 188 bytes follow at, since b() does not check its index.
PacketFields fields_of(const std::string& bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  PacketFields d;
  EXPECT_EQ(b(0), 0x47);
  d.payload_unit_start = b(1) & 0x40;
  d.pid = static_cast<std::uint16_t>((b(1) & 0x1F) << 8 | b(2));
  d.scrambling = b(3) >> 6;
  d.continuity = b(3) & 0x0F;
  d.has_adaptation = b(3) & 0x20;
  std::size_t p = 4;
  if (d.has_adaptation) {
    d.adaptation_length = b(4);
    // The length does not count its own byte: 182 puts the payload at byte 187, which leaves room
    // for one byte.
    p = 5 + static_cast<std::size_t>(d.adaptation_length);
    if (d.adaptation_length > 0) {
      d.discontinuity = b(5) & 0x80;
      d.random_access = b(5) & 0x40;
      std::size_t q = 6;
      if (b(5) & 0x10) {
        // The 33-bit base ends in the top bit of byte 10, and the 9-bit extension starts in that
        // byte's lowest bit. The base counts at 90 kHz, so times 300 it gives 27 MHz ticks.
        const std::uint64_t base = std::uint64_t{b(6)} << 25 | std::uint64_t{b(7)} << 17 | std::uint64_t{b(8)} << 9 |
                                   std::uint64_t{b(9)} << 1 | b(10) >> 7;
        const std::uint64_t extension = (b(10) & 1u) << 8 | b(11);
        d.pcr = static_cast<double>(base * 300 + extension) / 27000000.0;
        q = 12;
      }
      for (; q < p; ++q) d.stuffing_is_ff = d.stuffing_is_ff && b(q) == 0xFF;
    }
  }
  EXPECT_TRUE(b(3) & 0x10) << "every packet made here carries payload";
  d.payload = bytes.substr(at + p, 188 - p);
  return d;
}

Packet packet_of(std::size_t size) {
  Packet packet;
  packet.data.resize(size);
  // Steps of 7 run through all 256 byte values before they repeat, so a lost or shifted byte
  // shows.
  for (std::size_t i = 0; i < size; ++i) packet.data[i] = static_cast<std::uint8_t>(i * 7);
  return packet;
}

std::string payload_of(const Packet& packet) { return std::string(packet.data.begin(), packet.data.end()); }

TEST(Packetise, EmptyPayloadGivesNothing) {
  std::string out = "kept";
  std::uint32_t continuity = 9;
  packetise(packet_of(0), continuity, out);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(continuity, 9u);
}

TEST(Packetise, AdaptationFieldFillsShortPayloads) {
  // After the 4-byte header 184 bytes fit exactly. 183 leave one byte to fill, a length byte of 0;
  // 182 add the flags byte; 1 needs flags and 181 stuffing bytes, length 182.
  struct Case {
    std::size_t size;
    int adaptation_length;  // -1: none
  } cases[] = {{184, -1}, {183, 0}, {182, 1}, {1, 182}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Packet packet = packet_of(c.size);
    std::string out;
    std::uint32_t continuity = 3;
    packetise(packet, continuity, out);
    ASSERT_EQ(out.size(), 188u);
    const PacketFields d = fields_of(out, 0);
    EXPECT_EQ(d.adaptation_length, c.adaptation_length);
    EXPECT_TRUE(d.stuffing_is_ff);
    EXPECT_EQ(d.payload, payload_of(packet));
    EXPECT_EQ(d.continuity, 3u);
    EXPECT_EQ(continuity, 4u);
  }
}

TEST(Packetise, HeaderFieldsAndPcr) {
  Packet packet = packet_of(10);
  packet.pid = 0x1FFF;
  packet.scrambling = 3;
  packet.payload_unit_start = true;
  packet.discontinuity = true;
  packet.random_access = true;
  packet.pcr = 95443.71;  // near the 33-bit wrap of the base
  std::string out;
  std::uint32_t continuity = 0;
  packetise(packet, continuity, out);
  ASSERT_EQ(out.size(), 188u);
  const PacketFields d = fields_of(out, 0);
  EXPECT_EQ(d.pid, 0x1FFF);
  EXPECT_EQ(d.scrambling, 3);
  EXPECT_TRUE(d.payload_unit_start && d.discontinuity && d.random_access);
  EXPECT_NEAR(d.pcr, 95443.71, 1.0 / 27000000);
  EXPECT_TRUE(d.stuffing_is_ff);
  EXPECT_EQ(d.payload, payload_of(packet));
}

// A payload that outgrew one packet (a PTS was added) continues in the
// next, which has neither PCR nor start nor discontinuity flags.
TEST(Packetise, LongPayloadContinuesInASecondPacket) {
  // The PCR makes the first adaptation field 8 bytes long, which leaves at most 176 for payload,
  // so 185 bytes put at least 9 in the second packet.
  for (std::size_t size : {std::size_t{185}, Payload::CAPACITY}) {
    SCOPED_TRACE(size);
    Packet packet = packet_of(size);
    packet.payload_unit_start = true;
    packet.discontinuity = true;
    packet.random_access = true;
    packet.pcr = 2.0;
    std::string out;
    // The counter has four bits: the packets get 15 and 0, and the caller is left with 1.
    std::uint32_t continuity = 15;
    packetise(packet, continuity, out);
    ASSERT_EQ(out.size(), 376u);
    const PacketFields first = fields_of(out, 0), second = fields_of(out, 188);
    EXPECT_EQ(first.continuity, 15u);
    EXPECT_EQ(second.continuity, 0u);
    EXPECT_EQ(continuity, 1u);
    EXPECT_TRUE(first.payload_unit_start && first.discontinuity);
    EXPECT_DOUBLE_EQ(first.pcr, 2.0);
    EXPECT_FALSE(second.payload_unit_start || second.discontinuity);
    EXPECT_EQ(second.pcr, -1);
    EXPECT_TRUE(second.random_access);
    EXPECT_EQ(first.payload + second.payload, payload_of(packet));
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
