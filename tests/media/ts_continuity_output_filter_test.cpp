/*
 * Checks that the continuity filter gives each PID its own run of counters, whatever counters come
 * in, and that it does so only in the modes switched on. Each test builds a filter from XML
 * settings with make(), sends packets through it with pass() and compares the counters read back
 * from the same bytes. The filter keeps its counters from one pass to the next, so the expected
 * values depend on the order of the passes since the last make().
 */
#include "media/ts_continuity_output_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/misc/segment_buffer.h"
#include "support/ts_packets.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using TestSupport::continuity_counter;
using TestSupport::ts_packet;
using TestSupport::TsPacket;

constexpr SendFlags TRICK = SendFlags::TRICK_PLAY | SendFlags::SHORT_ALLOWED;

// 184 bytes of payload fill the packet after its 4-byte header, which leaves no room for an
// adaptation field.
TsPacket with_payload(std::uint16_t pid, int cc) { return ts_packet(pid, cc, -1, std::string(184, 'x'), false); }
TsPacket without_payload(std::uint16_t pid, int cc) { return ts_packet(pid, cc, 1.0, "", false); }

class TSContinuityFilterTest : public ::testing::Test {
protected:
  // A new filter starts its counters afresh, so the first packet with payload on a PID gets 0.
  void make(const std::string& settings = "<normal play='yes'/><trick mode='yes'/>") {
    element = TestSupport::parse_xml("<ts-cc-adjust>" + settings + "</ts-cc-adjust>");
    filter = std::make_unique<TSContinuityOutputFilter>(*element);
  }

  // The counters of the packets after one pass, as one unit.
  std::vector<int> pass(std::vector<TsPacket> packets, SendFlags flags = SendFlags::NONE) {
    Torvex::Misc::SegmentBuffer data;
    // Each segment points into `packets`, so the filter's changes are read back from there.
    for (auto& packet : packets) data.add({nullptr, packet.data(), packet.size()});
    std::vector<Destination> none;
    filter->filter(data, none, flags, 0, 0);
    last = packets;
    std::vector<int> counters;
    for (const auto& packet : packets) counters.push_back(continuity_counter(packet.data()));
    return counters;
  }

  std::unique_ptr<Torvex::XML::Element> element;
  std::unique_ptr<TSContinuityOutputFilter> filter;
  std::vector<TsPacket> last;
};

// The incoming 7, 3 is no run, so a filter at work would show as 0, 1.
TEST_F(TSContinuityFilterTest, IdleUnlessItsModeIsOn) {
  make("");
  EXPECT_EQ(pass({with_payload(0x100, 7), with_payload(0x100, 3)}), (std::vector<int>{7, 3}));
  EXPECT_EQ(pass({with_payload(0x100, 7), with_payload(0x100, 3)}, TRICK), (std::vector<int>{7, 3}));
}

TEST_F(TSContinuityFilterTest, EveryPidGetsItsOwnUnbrokenRun) {
  make();
  EXPECT_EQ(pass({with_payload(0x100, 7), with_payload(0x100, 7), with_payload(0x101, 9), with_payload(0x100, 12)}),
            (std::vector<int>{0, 1, 0, 2}));
  // A packet without payload repeats the counter before it, as receivers
  // expect; the next packet with payload goes on from there.
  EXPECT_EQ(
      pass({without_payload(0x100, 0), with_payload(0x100, 0), without_payload(0x102, 5), with_payload(0x102, 5)}),
      (std::vector<int>{2, 3, 15, 0}));
  // Over a seek or a loop, in the middle of a unit.
  std::vector<TsPacket> packets;
  for (int i = 0; i < 13; ++i) packets.push_back(with_payload(0x100, i % 3));
  // The run goes on from 3: the first packet gets 4 and the thirteenth 4 + 12 = 16, which wraps to
  // 0 in four bits.
  const std::vector<int> counters = pass(packets);
  EXPECT_EQ(counters.front(), 4);
  EXPECT_EQ(counters.back(), 0);  // 16 packets with payload go round once
}

TEST_F(TSContinuityFilterTest, DiscontinuityIndicatorsAreCleared) {
  make();
  TsPacket flagged = without_payload(0x100, 0);
  flagged[5] |= 0xC0;  // discontinuity and random access
  TsPacket empty_field = ts_packet(0x100, 0, -1, std::string(183, 'x'), false);
  ASSERT_EQ(empty_field[4], 0);  // an adaptation field of length 0: byte 5 is payload
  empty_field[5] = 0xFF;
  pass({flagged, empty_field});
  // Only the top bit goes; the random access bit, 0x40, must stay.
  EXPECT_EQ(last[0][5], flagged[5] & 0x7F);
  EXPECT_EQ(last[1][5], 0xFF);
}

TEST_F(TSContinuityFilterTest, OnlyWholePacketHeadsAreRenumbered) {
  make();
  for (std::size_t tail : {6, 5}) {
    SCOPED_TRACE(tail);
    // Both rounds need a new filter, or the second would not start from 0.
    make();
    TsPacket packets[2] = {with_payload(0x100, 9), with_payload(0x100, 9)};
    std::vector<std::uint8_t> bytes(packets[0].begin(), packets[0].end());
    bytes.insert(bytes.end(), packets[1].begin(), packets[1].begin() + static_cast<long>(tail));
    Torvex::Misc::SegmentBuffer data;
    data.add({nullptr, bytes.data(), bytes.size()});
    std::vector<Destination> none;
    filter->filter(data, none, SendFlags::SHORT_ALLOWED, 0, 0);
    EXPECT_EQ(bytes[3] & 0x0F, 0);
    // Six bytes of the second packet are enough for it to get the next counter, 1; with five it
    // keeps its 9.
    EXPECT_EQ(bytes[188 + 3] & 0x0F, tail == 6 ? 1 : 9);
  }
}

TEST_F(TSContinuityFilterTest, CountersStandStillWhileIdle) {
  make("<normal play='yes'/>");
  EXPECT_EQ(pass({with_payload(0x100, 5), with_payload(0x100, 6)}), (std::vector<int>{0, 1}));
  EXPECT_EQ(pass({with_payload(0x100, 12), with_payload(0x100, 14)}, TRICK), (std::vector<int>{12, 14}));
  // The run resumes at 2: the trick-play packets neither advanced it nor left their 14 behind.
  EXPECT_EQ(pass({with_payload(0x100, 9)}), (std::vector<int>{2}));
}

}  // namespace
}  // namespace Halvern::Streamer
