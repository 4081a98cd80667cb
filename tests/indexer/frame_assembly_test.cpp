#include "indexer/frame_assembly.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "indexer/mpeg2_parser.h"
#include "indexer/packetise.h"
#include "recording_index_writer.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "ts_stream.h"

namespace Halvern::IndexGen {
namespace {

using Call = Testing::RecordingIndexWriter::Call;
using TestSupport::from_hex;

const std::string SEQUENCE_HEADER = from_hex("000001B3") + std::string(20, 'S');
const std::string PICTURE = from_hex("00000100");
// PES headers: with PTS and DTS, and with no time stamp.
const std::string PES_PTS_DTS = from_hex("000001E0 0000 80C0 0A 3100010001 1100010001");
const std::string PES_PLAIN = from_hex("000001E0 0000 8000 00");

IndexPacket video_packet(const std::string& payload, std::size_t pes_header, std::uint64_t offset, double npt,
                         std::uint32_t continuity = 0) {
  IndexPacket p;
  p.packet.pid = 0x100;
  p.packet.payload_unit_start = pes_header != 0;
  p.packet.offset = offset;
  p.packet.continuity = continuity;
  EXPECT_TRUE(p.packet.data.assign(payload.data(), payload.size()));
  p.pes_header_length = pes_header;
  p.npt = npt;
  return p;
}

// PESs cut into 184-byte payloads, as the generator queues them.
std::vector<IndexPacket> pes_packets(const std::vector<std::pair<std::string, std::string>>& pes, double npt = 2.5) {
  std::vector<IndexPacket> out;
  for (const auto& [header, es] : pes) {
    const std::string bytes = header + es;
    for (std::size_t at = 0; at < bytes.size(); at += 184)
      out.push_back(video_packet(bytes.substr(at, 184), at == 0 ? header.size() : 0, 188 * out.size(), npt,
                                 static_cast<std::uint32_t>(out.size() % 16)));
  }
  return out;
}

std::string payload(const IndexPacket& p) { return std::string(p.packet.data.begin(), p.packet.data.end()); }

class FrameAssemblyTest : public ::testing::Test {
protected:
  FrameAssembly& assembly(FrameAssembly::Settings settings = {}) {
    frames = std::make_unique<FrameAssembly>(writer, capture, settings, dump);
    frames->set_parser(std::make_unique<MPEG2Parser>());
    return *frames;
  }
  std::uint32_t queue_all(const std::vector<IndexPacket>& packets) {
    std::uint32_t count = 0;
    for (const IndexPacket& p : packets) {
      frames->queue_video_packet(p);
      count += frames->emit_frames();
    }
    return count;
  }
  std::vector<const Call*> written() const { return writer.of(Call::Kind::PACKET); }

  Testing::RecordingIndexWriter writer;
  TableCapture capture{false, 0};
  std::ostringstream dump;
  std::unique_ptr<FrameAssembly> frames;
};

// An MPEG-2 access point: sequence header to the second picture. Its PES
// header loses PTS and DTS and gets a PTS of the NPT, its first packet the
// NPT as PCR; the PES length counts what is left.
TEST_F(FrameAssemblyTest, Mpeg2AccessPoint) {
  assembly();
  const std::string es = SEQUENCE_HEADER + PICTURE + std::string(200, 'I') + PICTURE + std::string(100, 'B');
  const auto packets = pes_packets({{PES_PTS_DTS, es}, {PES_PLAIN, std::string(50, 'P')}});
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(queue_all(packets), 1u);
  const auto out = written();
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(writer.calls.front().kind, Call::Kind::TABLES);
  const IndexPacket& first = out[0]->packet;
  const IndexPacket& second = out[1]->packet;
  EXPECT_EQ(first.state, PacketState::FRAME);
  EXPECT_TRUE(first.frame_start && first.modified);
  EXPECT_DOUBLE_EQ(first.packet.pcr, 2.5);
  EXPECT_TRUE(first.packet.discontinuity);
  // PTS only, then the freed stuffing; the header keeps its length.
  const std::string data = payload(first);
  EXPECT_EQ(TestSupport::to_hex(data.substr(6, 13)), "80 80 0A 21 00 0D DD D1 FF FF FF FF FF");
  EXPECT_EQ(data.size(), 184u);
  EXPECT_EQ(first.pes_header_length, 19u);
  EXPECT_EQ(data.substr(19), (es).substr(0, 165));
  // Frame data up to the byte before the second picture.
  EXPECT_TRUE(second.last_mark_is_end());
  EXPECT_EQ(payload(second), es.substr(165, SEQUENCE_HEADER.size() + 4 + 200 - 165));
  const std::size_t pes_length = 184 + second.packet.data.size() - 6;
  EXPECT_EQ(static_cast<std::uint8_t>(data[4]) << 8 | static_cast<std::uint8_t>(data[5]), pes_length);
  // Re-encoded counting from the access point; with its PCR the first no
  // longer fits one packet.
  ASSERT_EQ(first.ts_bytes.size(), 376u);
  EXPECT_EQ(Testing::decode(first.ts_bytes, 188).header.continuity_counter, 1);
  EXPECT_EQ(Testing::decode(second.ts_bytes).header.continuity_counter, 2);

  // The next PES waits for one after it; at the end it is written, as a
  // packet outside any access point.
  EXPECT_EQ(frames->queued(), 1u);
  EXPECT_EQ(frames->finish(), 0u);
  ASSERT_EQ(written().size(), 3u);
  EXPECT_EQ(written()[2]->packet.state, PacketState::OUTSIDE);
}

// The PES starts with the end of the previous picture: its first packet
// keeps only its PES header (with the PTS added) and leads the frame data.
TEST_F(FrameAssemblyTest, AccessPointStartingInTheSecondPacket) {
  assembly();
  const std::string es = std::string(175 + 10, 'p') + SEQUENCE_HEADER + PICTURE + std::string(100, 'I') + PICTURE;
  const auto packets = pes_packets({{PES_PLAIN, es}, {PES_PLAIN, "x"}});
  EXPECT_EQ(queue_all(packets), 1u);
  const auto out = written();
  ASSERT_GE(out.size(), 2u);
  const IndexPacket& first = out[0]->packet;
  EXPECT_EQ(first.state, PacketState::FRAME);
  EXPECT_TRUE(first.frame_start);
  EXPECT_EQ(first.pes_header_length, 14u);
  EXPECT_EQ(TestSupport::to_hex(payload(first).substr(6)), "80 80 05 21 00 0D DD D1");
  EXPECT_EQ(payload(out[1]->packet).substr(0, 4), from_hex("000001B3"));
}

TEST_F(FrameAssemblyTest, LongFrameHasAnUnboundedPesLength) {
  assembly();
  const std::string es = SEQUENCE_HEADER + PICTURE + std::string(70000, 'I') + PICTURE;
  const auto packets = pes_packets({{PES_PTS_DTS, es}, {PES_PLAIN, "x"}});
  EXPECT_EQ(queue_all(packets), 1u);
  const std::string data = payload(written().front()->packet);
  EXPECT_EQ(data[4], 0);
  EXPECT_EQ(data[5], 0);
}

// -d writes each access point; not with -s.
TEST_F(FrameAssemblyTest, Dump) {
  for (bool seek_only : {false, true}) {
    SCOPED_TRACE(seek_only);
    dump.str("");
    writer.calls.clear();
    assembly({true, true, seek_only});
    const std::string es = SEQUENCE_HEADER + PICTURE + std::string(300, 'I') + PICTURE;
    queue_all(pes_packets({{PES_PTS_DTS, es}, {PES_PLAIN, "x"}}));
    std::string expected;
    for (const Call* c : written())
      if (c->packet.state == PacketState::FRAME) expected += c->packet.ts_bytes;
    ASSERT_EQ(expected.size(), 3 * 188u);
    EXPECT_EQ(dump.str(), seek_only ? "" : expected);
  }
}

// A PES that never ends is written in parts once the queue is full, and
// the input's end writes the rest: the access point is complete.
TEST_F(FrameAssemblyTest, QueueLimitAndEndOfInput) {
  assembly();
  TestSupport::LogCapture log;
  std::vector<IndexPacket> packets = pes_packets({{PES_PTS_DTS, SEQUENCE_HEADER + PICTURE + "I"}});
  const std::size_t total = FrameAssembly::MAX_QUEUED_PACKETS + 100;
  // Made one at a time and written into room kept ready: copying this many
  // packets again and again was most of the test's time.
  writer.calls.reserve(total + 10);
  const std::string filler(184, 'I');
  std::size_t most = 0;
  for (std::uint64_t k = 0; k < total; ++k) {
    frames->queue_video_packet(k < packets.size() ? packets[k] : video_packet(filler, 0, 188 * k, 3.0));
    frames->emit_frames();
    most = std::max(most, frames->queued());
  }
  EXPECT_LE(most, FrameAssembly::MAX_QUEUED_PACKETS + 1);
  EXPECT_TRUE(log.contains("runs past", 1));
  EXPECT_EQ(frames->finish(), 0u);
  const auto out = written();
  ASSERT_EQ(out.size(), total);
  for (const Call* c : out) ASSERT_EQ(c->packet.state, PacketState::FRAME);
  EXPECT_TRUE(out.front()->packet.frame_start);
  const std::string data = payload(out.front()->packet);
  EXPECT_EQ(data[4], 0);  // unbounded
  EXPECT_EQ(data[5], 0);
}

TEST(FrameAssemblyPes, ClearTimeStampsAndInsertPts) {
  struct Case {
    const char* what;
    std::string header;  // the PES header at the payload's start
    std::size_t size;    // payload size
    std::string header_after;
    std::size_t size_after;
  } cases[] = {
      {"PTS and DTS: no growth", PES_PTS_DTS, 184, "000001E0 0000 8080 0A 2100 0DDD D1 FFFF FFFF FF", 184},
      {"PTS only", from_hex("000001E0 0000 8080 05 3100010001"), 184, "000001E0 0000 8080 05 2100 0DDD D1", 184},
      {"no time stamp: grows by five", PES_PLAIN, 184, "000001E0 0000 8080 05 2100 0DDD D1", 189},
      {"other fields stay after the PTS", from_hex("000001E0 0000 8081 07 3100010001 AABB"), 100,
       "000001E0 0000 8081 07 2100 0DDD D1 AABB", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.header;
    for (std::size_t i = bytes.size(); i < c.size; ++i) bytes.push_back(static_cast<char>(i));
    IndexPacket p = video_packet(bytes, c.header.size(), 0, 0);
    EXPECT_TRUE(FrameAssembly::clear_pes_timestamps(p));
    p.packet.pcr = 2.5;
    EXPECT_TRUE(FrameAssembly::insert_pts(p));
    const std::string after = from_hex(c.header_after);
    EXPECT_EQ(TestSupport::to_hex(payload(p).substr(0, after.size())), TestSupport::to_hex(after));
    EXPECT_EQ(p.pes_header_length, after.size());
    ASSERT_EQ(p.packet.data.size(), c.size_after);
    // The elementary-stream bytes follow unchanged.
    EXPECT_EQ(payload(p).substr(after.size()), bytes.substr(c.header.size()));
    std::string ts;
    std::uint32_t continuity = 0;
    p.packet.pcr = -1;
    packetise(p.packet, continuity, ts);
    EXPECT_EQ(ts.size(), c.size_after > 184 ? 376u : 188u);
  }
}

TEST(FrameAssemblyPes, HeadersThatCannotBeChanged) {
  struct Case {
    std::string payload;
    const char* error;
  } cases[] = {
      {from_hex("000001E0 0000 80"), "(payload shorter than min PES header length)"},
      {from_hex("000001E0 0000 8080 20 3100010001"), "(PES header larger than TS)"},
      {from_hex("000001E0 0000 80C0 05 3100010001 000000"), "(time stamps longer than the PES header)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestSupport::LogCapture log;
    IndexPacket p = video_packet(c.payload, 9, 0, 0);
    EXPECT_FALSE(FrameAssembly::clear_pes_timestamps(p));
    EXPECT_TRUE(log.contains(std::string("Could not clear PTS and DTS from PES ") + c.error, 1));
    EXPECT_EQ(payload(p), c.payload);
    p.packet.pcr = 1;
    EXPECT_FALSE(FrameAssembly::insert_pts(p));
    EXPECT_EQ(payload(p), c.payload);
  }
  // No time to insert, or a packet that starts no PES.
  IndexPacket p = video_packet(PES_PLAIN + std::string(20, 'x'), 9, 0, 0);
  EXPECT_FALSE(FrameAssembly::insert_pts(p));
  p.packet.pcr = 1;
  p.pes_header_length = 0;
  EXPECT_FALSE(FrameAssembly::insert_pts(p));
}

TEST(FrameAssemblyPes, HeaderPes) {
  struct Case {
    std::size_t headers;
    std::size_t packets;
    unsigned pes_length;
  } cases[] = {{20, 1, 28}, {300, 2, 308}, {65528, 357, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string headers(c.headers, 'h');
    std::uint32_t continuity = 14;
    const std::string ts = FrameAssembly::build_header_pes(headers, 0x44, 7, continuity);
    ASSERT_EQ(ts.size(), 188 * c.packets);
    EXPECT_EQ(continuity, (14 + c.packets) % 16);
    std::string pes;
    for (std::size_t k = 0; k < c.packets; ++k) {
      const Testing::Decoded d = Testing::decode(ts, 188 * k);
      EXPECT_EQ(d.header.pid, 0x44);
      EXPECT_EQ(d.header.continuity_counter, static_cast<int>((14 + k) % 16));
      EXPECT_EQ(d.header.payload_unit_start, k == 0);
      EXPECT_EQ(d.header.discontinuity, k == 0);
      EXPECT_EQ(d.header.pcr, k == 0 ? 7.0 : -1.0);
      EXPECT_FALSE(d.header.random_access);
      pes += d.payload;
    }
    EXPECT_EQ(
        TestSupport::to_hex(pes.substr(0, 14)),
        TestSupport::to_hex(from_hex("000001E0") + std::string(1, static_cast<char>(c.pes_length >> 8)) +
                            std::string(1, static_cast<char>(c.pes_length & 0xFF)) + from_hex("8080 05 2100 2739 E1")));
    EXPECT_EQ(pes.substr(14), headers);
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
