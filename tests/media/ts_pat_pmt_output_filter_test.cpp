#include "media/ts_pat_pmt_output_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "foundation/misc/segment_buffer.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "support/log_capture.h"
#include "support/ts_packets.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using TestSupport::TsPacket;
using Torvex::MPEG::PAT;
using Torvex::MPEG::PMT;

PAT pat(std::uint8_t version, std::map<std::uint16_t, std::uint16_t> programs, std::uint16_t ts_id = 1) {
  PAT table;
  table.version = version;
  table.current = true;
  table.transport_stream_id = ts_id;
  table.programs = std::move(programs);
  return table;
}

PMT pmt(std::uint8_t version, std::uint16_t program, std::uint8_t video_type = 0x02) {
  PMT table;
  table.version = version;
  table.current = true;
  table.program_number = program;
  table.pcr_pid = 0x100;
  table.streams = {{video_type, 0x100, {}}, {0x03, 0x101, {}}};
  return table;
}

// The version a receiver reads from a table packet, -1 when the table is
// not valid (a bad CRC, say).
int version_of(const TsPacket& packet) {
  Torvex::Channel::BlockReader in(packet.data() + 4, 184);
  const unsigned pid = (packet[1] & 0x1Fu) << 8 | packet[2];
  if (pid == 0) {
    PAT table;
    return Torvex::MPEG::PATReader(in).read(table) == Torvex::MPEG::SectionReader::Status::VALID ? table.version : -1;
  }
  PMT table;
  return Torvex::MPEG::PMTReader(in).read(table) == Torvex::MPEG::SectionReader::Status::VALID ? table.version : -1;
}

class TSPATPMTFilterTest : public ::testing::Test {
protected:
  void make(const std::string& settings = "<normal play='yes'/><trick mode='yes'/>") {
    element = TestSupport::parse_xml("<ts-pat-pmt-adjust>" + settings + "</ts-pat-pmt-adjust>");
    filter = std::make_unique<TSPATPMTOutputFilter>(*element);
  }

  // Each packet as a unit of its own; the packets as they went out.
  std::vector<TsPacket> pass(std::vector<TsPacket> packets) {
    for (auto& packet : packets) {
      Torvex::Misc::SegmentBuffer data;
      data.add({nullptr, packet.data(), packet.size()});
      std::vector<Destination> none;
      filter->filter(data, none, SendFlags::NONE, 0, 0);
    }
    return packets;
  }

  std::vector<int> versions(const std::vector<TsPacket>& packets) {
    std::vector<int> out;
    for (const auto& packet : pass(packets)) out.push_back(version_of(packet));
    return out;
  }

  std::unique_ptr<Torvex::XML::Element> element;
  std::unique_ptr<TSPATPMTOutputFilter> filter;
};

TEST_F(TSPATPMTFilterTest, IdleUnlessItsModeIsOn) {
  make("");
  const TsPacket a = TestSupport::pat_packet(pat(3, {{1, 0x1000}}));
  const TsPacket b = TestSupport::pat_packet(pat(3, {{1, 0x1001}}));
  EXPECT_EQ(pass({a, b}), (std::vector<TsPacket>{a, b}));
}

TEST_F(TSPATPMTFilterTest, AChangedTableUnderTheSameVersionGoesOutRaised) {
  make();
  const TsPacket a = TestSupport::pat_packet(pat(3, {{1, 0x1000}}));
  const TsPacket b = TestSupport::pat_packet(pat(3, {{1, 0x1000}}, 2));
  const TsPacket c5 = TestSupport::pat_packet(pat(5, {{1, 0x1000}}, 3));
  const TsPacket d5 = TestSupport::pat_packet(pat(5, {{1, 0x1000}}, 4));
  // The first table and its repeats pass unchanged, a changed one goes out
  // raised, with its repeats; a version the source raised passes.
  const auto out = pass({a, a, b, b, c5, c5, d5, d5});
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], a);
  EXPECT_EQ(version_of(out[2]), 4);  // valid: the CRC was made anew
  EXPECT_EQ(out[3], out[2]);
  EXPECT_EQ(out[4], c5);
  EXPECT_EQ(out[5], c5);
  EXPECT_EQ(version_of(out[6]), 6);
  EXPECT_EQ(out[7], out[6]);
  // Apart from the version and the CRC the section is the source's.
  PAT read;
  Torvex::Channel::BlockReader in(out[2].data() + 4, 184);
  ASSERT_EQ(Torvex::MPEG::PATReader(in).read(read), Torvex::MPEG::SectionReader::Status::VALID);
  EXPECT_EQ(read, pat(4, {{1, 0x1000}}, 2));
  EXPECT_TRUE(std::equal(out[2].begin() + 21, out[2].end(), b.begin() + 21));  // the stuffing after it
}

TEST_F(TSPATPMTFilterTest, VersionSequences) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> tables;  // version, transport stream id
    std::vector<int> sent;
  } cases[] = {
      {"the version wraps", {{31, 1}, {31, 2}}, {31, 0}},
      {"A B A B", {{3, 1}, {3, 2}, {3, 1}, {3, 2}}, {3, 4, 3, 4}},
      // The source's own 4 would look like the 4 already sent for B.
      {"the source raises to the version sent", {{3, 1}, {3, 2}, {4, 3}, {4, 4}}, {3, 4, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    std::vector<TsPacket> packets;
    for (const auto& [version, ts_id] : c.tables)
      packets.push_back(TestSupport::pat_packet(pat(version, {{1, 0x1000}}, ts_id)));
    EXPECT_EQ(versions(packets), c.sent);
  }
}

TEST_F(TSPATPMTFilterTest, ChangedStuffingCountsAsAChange) {
  make();
  const TsPacket a = TestSupport::pat_packet(pat(3, {{1, 0x1000}}));
  TsPacket b = a;
  b[187] = 0x00;
  const auto out = pass({a, b, b});
  EXPECT_EQ(version_of(out[1]), 4);
  EXPECT_EQ(out[1][187], 0x00);
  EXPECT_EQ(out[2], out[1]);
}

TEST_F(TSPATPMTFilterTest, BrokenAndLongTablesPassUnchanged) {
  make();
  const TsPacket a = TestSupport::pat_packet(pat(3, {{1, 0x1000}}));
  TsPacket bad = TestSupport::pat_packet(pat(3, {{1, 0x1001}}));
  bad[20] ^= 0xFF;  // in the CRC
  // The broken table is neither sent changed nor remembered: the first one
  // after it is still a repeat.
  EXPECT_EQ(pass({a, bad, a}), (std::vector<TsPacket>{a, bad, a}));

  // A PMT of 300 bytes starts in one packet and ends in the next.
  pass({TestSupport::pat_packet(pat(0, {{1, 0x1000}}))});
  PMT big = pmt(0, 1);
  big.descriptors.push_back({0x05, std::vector<std::uint8_t>(250, 0x41)});
  std::uint8_t section[400];
  std::fill(std::begin(section), std::end(section), 0xFF);
  Torvex::Channel::BlockWriter out(section, sizeof section);
  ASSERT_TRUE(Torvex::MPEG::PMTWriter(out).write(big));
  const TsPacket first = TestSupport::ts_packet(0x1000, 0, -1, std::string(section, section + 184), true);
  const TsPacket second = TestSupport::ts_packet(0x1000, 1, -1, std::string(section + 184, section + 368), false);
  const TsPacket small = TestSupport::pmt_packet(0x1000, pmt(0, 1));
  EXPECT_EQ(pass({small, first, second, first, second}), (std::vector<TsPacket>{small, first, second, first, second}));
}

TEST_F(TSPATPMTFilterTest, ThePmtOfTheFirstProgramIsFollowed) {
  make();
  // Program 0 names the network PID, not a PMT.
  pass({TestSupport::pat_packet(pat(0, {{0, 0x10}, {2, 0x200}}))});
  EXPECT_EQ(filter->get_pmt_pid(), 0x200);
  pass({TestSupport::pat_packet(pat(0, {{0, 0x10}}))});
  EXPECT_EQ(filter->get_pmt_pid(), 0x200);

  // Programs 1 and 2: only program 1's PMT is looked at.
  make();
  pass({TestSupport::pat_packet(pat(0, {{1, 0x1000}, {2, 0x1001}}))});
  EXPECT_EQ(versions({TestSupport::pmt_packet(0x1000, pmt(0, 1)), TestSupport::pmt_packet(0x1000, pmt(0, 1, 0x1B)),
                      TestSupport::pmt_packet(0x1001, pmt(0, 2)), TestSupport::pmt_packet(0x1001, pmt(0, 2, 0x1B))}),
            (std::vector<int>{0, 1, 0, 0}));

  // Two programs may share one PMT PID: the other program's PMT is not a
  // change of the followed one.
  make();
  pass({TestSupport::pat_packet(pat(0, {{1, 0x1000}, {2, 0x1000}}))});
  const TsPacket one = TestSupport::pmt_packet(0x1000, pmt(0, 1));
  const TsPacket two = TestSupport::pmt_packet(0x1000, pmt(0, 2, 0x1B));
  EXPECT_EQ(pass({one, two, one, two}), (std::vector<TsPacket>{one, two, one, two}));

  // A new item names another PMT PID: its PMT is compared with the last one.
  pass({TestSupport::pat_packet(pat(0, {{1, 0x1100}}, 2))});
  EXPECT_EQ(versions({TestSupport::pmt_packet(0x1100, pmt(0, 1, 0x1B))}), (std::vector<int>{1}));
}

TEST_F(TSPATPMTFilterTest, ATablePacketAcrossSegmentsIsRewrittenInBoth) {
  make();
  TsPacket packets[2] = {TestSupport::pat_packet(pat(3, {{1, 0x1000}})),
                         TestSupport::pat_packet(pat(3, {{1, 0x1001}}))};
  pass({packets[0]});
  Torvex::Misc::SegmentBuffer data;
  data.add({nullptr, packets[1].data(), 10});
  data.add({nullptr, packets[1].data() + 10, 178});
  std::vector<Destination> none;
  filter->filter(data, none, SendFlags::NONE, 0, 0);
  EXPECT_EQ(version_of(packets[1]), 4);
}

}  // namespace
}  // namespace Halvern::Streamer
