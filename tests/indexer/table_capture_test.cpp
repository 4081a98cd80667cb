/*
 * Checks how TableCapture collects the PAT, PMT, CAT and CA packets of a stream and writes them
 * out again as packets for an index. The tests build sections with the MPEG writers, wrap them in
 * transport packets and hand them to the capture. They then read the output of tables() back with
 * the MPEG readers. The PAT has to be read before the PMT, because it settles which program's PMT
 * is taken.
 */
#include "indexer/table_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "media/mpeg/cat_reader.h"
#include "media/mpeg/cat_writer.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pmt_reader.h"
#include "ts_stream.h"

namespace Halvern::IndexGen {
namespace {

using Testing::decode;
using Testing::packet_of;
using Testing::section;
using Testing::ts_packet;

// Program number 0 in the map is no program but the entry for the network PID. The fixed version
// and stream id let a test see that they survive.
Torvex::MPEG::PAT pat_of(std::map<std::uint16_t, std::uint16_t> programs) {
  Torvex::MPEG::PAT pat;
  pat.current = true;
  pat.version = 4;
  pat.transport_stream_id = 7;
  pat.programs = std::move(programs);
  return pat;
}

Torvex::MPEG::PMT::Stream stream_of(std::uint8_t type, std::uint16_t pid) {
  Torvex::MPEG::PMT::Stream stream;
  stream.stream_type = type;
  stream.pid = pid;
  // The descriptor makes each stream entry 11 bytes long: 5 of its own, tag, length and 4 bytes of
  // data.
  stream.descriptors.push_back({0x0A, {'e', 'n', 'g', 0}});
  return stream;
}

// A PMT of program 3: two H.264 streams between an audio and a private one.
Torvex::MPEG::PMT pmt_of(std::vector<Torvex::MPEG::Descriptor> descriptors = {}) {
  Torvex::MPEG::PMT pmt;
  pmt.current = true;
  // 31 is the highest version five bits hold, so the next one wraps to 0.
  pmt.version = 31;
  pmt.program_number = 3;
  // The PCR PID is the audio stream's, which a trimmed PMT drops, so trimming has to name another.
  pmt.pcr_pid = 0x101;
  pmt.descriptors = std::move(descriptors);
  pmt.streams = {stream_of(0x0F, 0x101), stream_of(0x1B, 0x200), stream_of(0x06, 0x300), stream_of(0x1B, 0x201)};
  return pmt;
}

// Joins the payloads of all the packets given, so they must hold a single table; callers cut the
// others off first. As it returns the table, it can only EXPECT a valid section, and after a
// failure the comparison in the caller runs on what was read.
template <class Reader, class Table>
Table read_back(const std::string& packets) {
  std::string payload;
  for (std::size_t at = 0; at < packets.size(); at += 188) payload += decode(packets, at).payload;
  Table table;
  Torvex::Channel::BlockReader in(payload.data(), payload.size());
  EXPECT_EQ(Reader(in).read(table), Torvex::MPEG::SectionReader::Status::VALID);
  return table;
}

TEST(TableCapture, PatKeepsTheLowestProgram) {
  TableCapture capture(false, 0);
  EXPECT_TRUE(capture.read_pat(
      packet_of(ts_packet(0, section<Torvex::MPEG::PATWriter>(pat_of({{0, 0x10}, {5, 0x500}, {3, 0x300}})), 9, true))));
  // Program 0 is passed over although its number is lower; 3 wins over 5.
  EXPECT_EQ(capture.pmt_pid(), 0x300);
  EXPECT_EQ(capture.program_number(), 3);
  std::string tables;
  capture.tables(tables);
  ASSERT_EQ(tables.size(), 188u);
  const Testing::Decoded d = decode(tables);
  EXPECT_EQ(d.header.pid, 0);
  EXPECT_TRUE(d.header.payload_unit_start);
  // The packet written takes the counter of the packet the PAT came in.
  EXPECT_EQ(d.header.continuity_counter, 9);
  const auto pat = read_back<Torvex::MPEG::PATReader, Torvex::MPEG::PAT>(tables);
  // The PAT is written anew with the chosen program alone, while version and stream id are kept.
  EXPECT_EQ(pat.programs, (std::map<std::uint16_t, std::uint16_t>{{3, 0x300}}));
  EXPECT_EQ(pat.version, 4);
  EXPECT_EQ(pat.transport_stream_id, 7);
}

TEST(TableCapture, PatsThatChangeNothingOrAreNotCurrent) {
  TableCapture capture(false, 0);
  Torvex::MPEG::PAT next = pat_of({{1, 0x400}});
  next.current = false;
  // The result says that a PAT was read, not that it was used: a PAT that is not yet current gives
  // true and leaves the PMT PID at 0.
  EXPECT_TRUE(capture.read_pat(packet_of(ts_packet(0, section<Torvex::MPEG::PATWriter>(next), 0, true))));
  EXPECT_EQ(capture.pmt_pid(), 0);
  // Only the network PID: no program.
  EXPECT_TRUE(
      capture.read_pat(packet_of(ts_packet(0, section<Torvex::MPEG::PATWriter>(pat_of({{0, 0x10}})), 0, true))));
  EXPECT_EQ(capture.pmt_pid(), 0);
  std::string tables;
  capture.tables(tables);
  EXPECT_EQ(tables, "");
}

// The last video stream is indexed; a trimmed PMT keeps the video streams
// and the CA stream, names the indexed one as PCR PID and is one version on.
TEST(TableCapture, PmtFindsTheVideoAndTrims) {
  // Both runs read the same tables, and only the PMT written may differ; what was found in it is
  // the same.
  for (bool trim : {false, true}) {
    SCOPED_TRACE(trim);
    TableCapture capture(trim, 0);
    capture.read_pat(packet_of(ts_packet(0, section<Torvex::MPEG::PATWriter>(pat_of({{3, 0x30}})), 0, true)));
    // The CA descriptor names PID 0x300 (low 13 bits of its last two bytes).
    const Torvex::MPEG::PMT pmt = pmt_of({{0x09, {0x12, 0x34, 0xE3, 0x00}}});
    EXPECT_TRUE(capture.read_pmt(packet_of(ts_packet(0x30, section<Torvex::MPEG::PMTWriter>(pmt), 5, true))));
    EXPECT_EQ(capture.video_type(), VideoType::H264);
    EXPECT_EQ(capture.video_pid(), 0x201);
    // The capture was made with CA PID 0, so this value comes from the descriptor.
    EXPECT_EQ(capture.ca_pid(), 0x300);
    std::string tables;
    capture.tables(tables);
    // The PAT comes first, then the PMT, which therefore starts at byte 188.
    ASSERT_EQ(tables.size(), 2 * 188u);
    const auto written = read_back<Torvex::MPEG::PMTReader, Torvex::MPEG::PMT>(tables.substr(188));
    Torvex::MPEG::PMT expected = pmt;
    if (trim) {
      expected.version = 0;
      expected.pcr_pid = 0x201;
      // PID 0x300 is no video stream but stays because the CA descriptor names it; only the audio
      // stream goes.
      expected.streams = {pmt.streams[1], pmt.streams[2], pmt.streams[3]};
    }
    EXPECT_EQ(written, expected);
  }
}

TEST(TableCapture, PmtOfAnotherProgramOrWithoutVideo) {
  TableCapture capture(false, 0);
  capture.read_pat(packet_of(ts_packet(0, section<Torvex::MPEG::PATWriter>(pat_of({{3, 0x30}})), 0, true)));
  Torvex::MPEG::PMT other = pmt_of();
  // The PAT named program 3, so this PMT is read, hence true, but not taken.
  other.program_number = 4;
  EXPECT_TRUE(capture.read_pmt(packet_of(ts_packet(0x30, section<Torvex::MPEG::PMTWriter>(other), 0, true))));
  EXPECT_EQ(capture.video_type(), VideoType::NONE);
  Torvex::MPEG::PMT audio = pmt_of();
  // Leaves the audio stream alone, so the PMT belongs to the right program yet offers nothing to
  // index.
  audio.streams.resize(1);
  EXPECT_TRUE(capture.read_pmt(packet_of(ts_packet(0x30, section<Torvex::MPEG::PMTWriter>(audio), 0, true))));
  EXPECT_EQ(capture.video_type(), VideoType::NONE);
  std::string tables;
  capture.tables(tables);
  EXPECT_EQ(tables.size(), 188u);  // the PAT only
}

// A section that spans packets is collected from the one that starts it;
// continuations nobody saw start, bad CRCs and other tables are dropped.
TEST(TableCapture, SectionsAcrossPackets) {
  Torvex::MPEG::PMT big = pmt_of();
  // With these 20 audio streams and the video stream below there are 25 entries of 11 bytes, 275
  // in all: too much for one packet's 184 bytes, but within two.
  for (std::uint16_t pid = 0x400; pid < 0x414; ++pid) big.streams.push_back(stream_of(0x0F, pid));
  big.streams.push_back(stream_of(0x02, 0x500));
  const std::string bytes = section<Torvex::MPEG::PMTWriter>(big);
  ASSERT_GT(bytes.size(), 184u);
  ASSERT_LE(bytes.size(), 2 * 184u);
  const std::string first = bytes.substr(0, 184), rest = bytes.substr(184);

  TableCapture capture(false, 0);
  capture.read_pat(packet_of(ts_packet(0, section<Torvex::MPEG::PATWriter>(pat_of({{3, 0x30}})), 0, true)));
  // No start was seen, so there is nothing this part could continue.
  EXPECT_FALSE(capture.read_pmt(packet_of(ts_packet(0x30, rest, 1, false))));
  std::string corrupt = first;
  // One flipped bit is enough to break the CRC, but that shows only when the section is complete,
  // at the second packet.
  corrupt[20] ^= 1;
  EXPECT_FALSE(capture.read_pmt(packet_of(ts_packet(0x30, corrupt, 2, true))));
  EXPECT_FALSE(capture.read_pmt(packet_of(ts_packet(0x30, rest, 3, false))));  // CRC mismatch
  EXPECT_EQ(capture.video_type(), VideoType::NONE);
  // A new start begins afresh, so the failed section before it leaves no trace.
  EXPECT_FALSE(capture.read_pmt(packet_of(ts_packet(0x30, first, 4, true))));
  EXPECT_TRUE(capture.read_pmt(packet_of(ts_packet(0x30, rest, 5, false))));
  // The last video stream decides here too: the MPEG-2 stream on 0x500 comes after the two H.264
  // ones.
  EXPECT_EQ(capture.video_type(), VideoType::MPEG2);
  EXPECT_EQ(capture.video_pid(), 0x500);
  std::string tables;
  capture.tables(tables);
  ASSERT_EQ(tables.size(), 3 * 188u);
  // Counted on from the packet that completed the section.
  EXPECT_EQ(decode(tables, 188).header.continuity_counter, 5);
  // The source packets carried 4 and 5; the ones written carry 5 and 6.
  EXPECT_EQ(decode(tables, 376).header.continuity_counter, 6);
  EXPECT_FALSE(decode(tables, 376).header.payload_unit_start);
  EXPECT_EQ((read_back<Torvex::MPEG::PMTReader, Torvex::MPEG::PMT>(tables.substr(188))), big);

  // A PAT on the PAT PID is read; anything else there is not.
  TableCapture wrong(false, 0);
  // The section itself is sound and arrives on PID 0, but its table is a PMT, so it is refused.
  EXPECT_FALSE(wrong.read_pat(packet_of(ts_packet(0, section<Torvex::MPEG::PMTWriter>(pmt_of()), 0, true))));
  EXPECT_EQ(wrong.pmt_pid(), 0);
}

TEST(TableCapture, CatAndCaPacket) {
  TableCapture capture(false, 0x300);
  Torvex::MPEG::CAT cat;
  cat.current = true;
  cat.descriptors.push_back({0x09, {0x12, 0x34, 0xE3, 0x00}});
  EXPECT_TRUE(capture.capture_cat(packet_of(ts_packet(1, section<Torvex::MPEG::CATWriter>(cat), 2, true))));
  EXPECT_TRUE(capture.has_cat());
  capture.capture_ca(packet_of(ts_packet(0x300, "first", 3)));
  // Only the latest CA packet is kept: this one replaces the first, payload and counter alike.
  capture.capture_ca(packet_of(ts_packet(0x300, "second", 4)));
  std::string tables;
  capture.tables(tables);
  // No PAT or PMT was read, so the output is the CAT followed by the CA packet.
  ASSERT_EQ(tables.size(), 2 * 188u);
  EXPECT_EQ((read_back<Torvex::MPEG::CATReader, Torvex::MPEG::CAT>(tables.substr(0, 188))), cat);
  EXPECT_EQ(decode(tables, 188).payload, "second");
  EXPECT_EQ(decode(tables, 188).header.continuity_counter, 4);
}

}  // namespace
}  // namespace Halvern::IndexGen
