#include "indexer/ts_pipeline.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "media/mpeg/ts_reader.h"
#include "support/log_capture.h"
#include "ts_stream.h"

namespace Halvern::IndexGen {
namespace {

using Testing::ts_packet;

struct SeenPacket {
  std::uint64_t offset;
  std::uint16_t pid;
  double pcr;
  std::uint32_t continuity;
  std::string payload;
  bool operator==(const SeenPacket&) const = default;
};

class RecordingPipe : public TSPipe {
public:
  void process(Packet& p) override {
    seen.push_back({p.offset, p.pid, p.pcr, p.continuity, std::string(p.data.begin(), p.data.end())});
    if (p.offset == fail_at) throw Torvex::Channel::Error(Torvex::Channel::Error::Code::STREAM_FAILED, "Stream failed");
    if (p.offset == stop_at) throw std::runtime_error("stop");
  }
  std::vector<SeenPacket> seen;
  std::uint64_t fail_at = ~0ull;
  std::uint64_t stop_at = ~0ull;
};

// Twelve packets on three PIDs, every third with a PCR, payloads of every
// length class (full, short, none).
std::size_t payload_size(std::size_t k) { return k % 4 == 3 ? 0 : k % 4 == 2 ? 100 : k % 3 == 0 ? 176 : 184; }

std::string stream() {
  std::string bytes;
  for (int k = 0; k < 12; ++k) {
    const std::string payload(payload_size(static_cast<std::size_t>(k)), static_cast<char>('a' + k));
    bytes += ts_packet(static_cast<std::uint16_t>(0x100 + k % 3), payload, k, k % 4 == 0, k % 3 == 0 ? k * 0.04 : -1);
  }
  return bytes;
}

std::vector<SeenPacket> feed(const std::string& bytes, std::size_t chunk, std::uint64_t start = 0) {
  TSPipeline pipeline(start);
  RecordingPipe pipe;
  pipeline.pipes.push_back(&pipe);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    pipeline.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
  }
  return pipe.seen;
}

TEST(TSPipeline, ChunksOfAnyLengthDeliverTheSamePackets) {
  const std::string bytes = stream();
  const std::vector<SeenPacket> whole = feed(bytes, bytes.size(), 1000);
  ASSERT_EQ(whole.size(), 12u);
  for (std::size_t k = 0; k < whole.size(); ++k) {
    EXPECT_EQ(whole[k].offset, 1000 + 188 * k);
    EXPECT_EQ(whole[k].pid, 0x100 + k % 3);
    EXPECT_EQ(whole[k].continuity, k % 16);
    EXPECT_EQ(whole[k].payload, std::string(payload_size(k), static_cast<char>('a' + k)));
    if (k % 3 == 0) {
      EXPECT_NEAR(whole[k].pcr, static_cast<double>(k) * 0.04, 1e-9);
    } else {
      EXPECT_EQ(whole[k].pcr, -1);
    }
  }
  for (std::size_t chunk : {1, 2, 187, 188, 189, 376, 1000}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(feed(bytes, chunk, 1000), whole);
  }
}

// Bytes that start no packet are passed over, but counted in the offsets;
// the incomplete packet at the end is never delivered.
TEST(TSPipeline, JunkIsSkippedAndCounted) {
  const std::string packets = stream();
  const std::string junk(500, '\x11');
  const std::string bytes = junk + packets.substr(0, 188 * 4) + junk + packets.substr(188 * 4) + "\x47junk";
  for (std::size_t chunk : {1, 500, 65536}) {
    SCOPED_TRACE(chunk);
    const std::vector<SeenPacket> seen = feed(bytes, chunk);
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen[0].offset, 500u);
    EXPECT_EQ(seen[3].offset, 500u + 3 * 188);
    EXPECT_EQ(seen[4].offset, 1000u + 4 * 188);
    EXPECT_EQ(seen[11].offset, 1000u + 11 * 188);
  }
}

// An input that ends inside a packet: what follows its last whole packet
// is held, from that packet's end, however the input is cut into chunks.
TEST(TSPipeline, TheTornTailIsHeld) {
  const std::string packets = stream();
  for (std::size_t torn : {0, 1, 100, 187}) {
    for (std::size_t chunk : {1, 188, 65536}) {
      SCOPED_TRACE(std::to_string(torn) + " bytes torn, chunks of " + std::to_string(chunk));
      const std::string bytes = packets + packets.substr(0, torn);
      TSPipeline pipeline(1000);
      RecordingPipe pipe;
      pipeline.pipes.push_back(&pipe);
      for (std::size_t at = 0; at < bytes.size(); at += chunk)
        pipeline.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min(chunk, bytes.size() - at));
      pipeline.finish();
      EXPECT_EQ(pipe.seen.size(), 12u);
      EXPECT_EQ(pipeline.torn_tail(), torn);
      EXPECT_EQ(pipeline.offset(), 1000 + packets.size());
    }
  }
}

// 188-byte blocks that start with a sync byte but whose header cannot be
// read (adaptation_field_control 00).
std::string garbage(std::size_t blocks) {
  std::string block(188, 'x');
  block[0] = 0x47;
  block[3] = 0x00;
  std::string bytes;
  for (std::size_t k = 0; k < blocks; ++k) bytes += block;
  return bytes;
}

// A packet whose adaptation field is longer than the packet.
std::string oversized(std::size_t count) {
  std::string block = ts_packet(0x100, std::string(184, 'x'));
  block[3] = 0x30;                    // adaptation field and payload
  block[4] = static_cast<char>(184);  // longer than the packet
  std::string bytes;
  for (std::size_t k = 0; k < count; ++k) bytes += block;
  return bytes;
}

// Each run of bytes that holds no good packet is reported once, with the
// bytes it covered and the bad headers in it, however it is cut into
// chunks; every good packet around it is delivered.
TEST(TSPipeline, UnreadableBytesAreReportedOncePerRun) {
  const std::string packets = stream();
  const auto head = [&](int n) { return packets.substr(0, 188 * static_cast<std::size_t>(n)); };
  const auto tail = [&](int n) { return packets.substr(188 * static_cast<std::size_t>(n)); };
  const std::string junk(500, '\x11');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"bytes without a sync byte", head(4) + junk + tail(4), {"No sync byte: 500 bytes skipped from offset 752"}},
      {"753 unreadable headers",
       head(4) + garbage(753) + tail(4),
       {"Could not read TS header (753 packets): 141564 bytes skipped from offset 752"}},
      {"one bad packet first",
       garbage(1) + packets,
       {"Could not read TS header (1 packet): 188 bytes skipped from offset 0"}},
      {"an adaptation field longer than the packet",
       oversized(1) + packets,
       {"Bad TS payload size (1 packet): 188 bytes skipped from offset 0"}},
      {"both faults",
       head(4) + garbage(2) + oversized(3) + tail(4),
       {"Could not read TS header (2 packets), Bad TS payload size (3 packets): 940 bytes skipped from offset 752"}},
      {"junk and bad headers in one run",
       head(4) + junk.substr(0, 100) + garbage(2) + junk.substr(0, 50) + tail(4),
       {"Could not read TS header (2 packets): 526 bytes skipped from offset 752"}},
      {"two runs",
       head(4) + junk + head(8).substr(188 * 4) + garbage(2) + tail(8),
       {"No sync byte: 500 bytes skipped from offset 752",
        "Could not read TS header (2 packets): 376 bytes skipped from offset 2004"}},
      // Reported when the input ends.
      {"at the end",
       packets + garbage(3),
       {"Could not read TS header (3 packets): 564 bytes skipped from offset 2256"}},
      {"none", packets, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 187, 65536}) {
      SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk));
      TestSupport::LogCapture log;
      TSPipeline pipeline(0);
      RecordingPipe pipe;
      pipeline.pipes.push_back(&pipe);
      for (std::size_t at = 0; at < c.bytes.size(); at += chunk)
        pipeline.feed(reinterpret_cast<const std::uint8_t*>(c.bytes.data()) + at, std::min(chunk, c.bytes.size() - at));
      pipeline.finish();
      std::vector<std::string> lines;
      for (const auto& m : log.lines()) lines.push_back(m.text);
      EXPECT_EQ(lines, c.lines);
      ASSERT_EQ(pipe.seen.size(), 12u);
      for (std::size_t k = 0; k < 12; ++k)
        EXPECT_EQ(pipe.seen[k].payload, std::string(payload_size(k), static_cast<char>('a' + k)));
    }
  }
}

// Headers are read in place as the MPEG-2 codec reads them: for every
// adaptation_field_control, field length and flags the same packet, or the
// same refusal as far into the packet.
TEST(TSPipeline, HeadersAreReadAsTheCodecReadsThem) {
  for (int control = 0; control < 256; ++control) {
    for (int field : {0, 1, 6, 7, 8, 100, 182, 183, 184, 255}) {
      for (int flags : {0x00, 0x10, 0xC0, 0xD0}) {
        SCOPED_TRACE(testing::Message() << control << " " << field << " " << flags);
        std::uint8_t bytes[188];
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        bytes[0] = 0x47;
        bytes[1] = 0x5A;
        bytes[2] = 0xBC;
        bytes[3] = static_cast<std::uint8_t>(control);
        bytes[4] = static_cast<std::uint8_t>(field);
        bytes[5] = static_cast<std::uint8_t>(flags);
        Torvex::MPEG::TSPacket header;
        int payload = 0;
        std::size_t codec_length = 0;
        const bool read = Torvex::MPEG::TSReader::parse(bytes, sizeof bytes, header, payload, codec_length);
        Packet packet;
        std::size_t length = 0;
        const PacketFault fault = TSPipeline::read_packet(bytes, packet, length);
        ASSERT_EQ(fault == PacketFault::NONE, read);
        if (!read) {
          EXPECT_EQ(length, codec_length);
          EXPECT_EQ(fault == PacketFault::PAYLOAD_SIZE, (control & 0x20) && field > 183);
          continue;
        }
        EXPECT_EQ(length, 188u);
        EXPECT_EQ(packet.pid, header.pid);
        EXPECT_EQ(packet.payload_unit_start, header.payload_unit_start);
        EXPECT_EQ(packet.discontinuity, header.discontinuity);
        EXPECT_EQ(packet.random_access, header.random_access);
        EXPECT_EQ(packet.scrambling, header.scrambling);
        EXPECT_EQ(packet.pcr, header.pcr);
        EXPECT_EQ(packet.continuity, static_cast<std::uint32_t>(header.continuity_counter));
        EXPECT_EQ(std::string(packet.data.begin(), packet.data.end()),
                  std::string(reinterpret_cast<const char*>(bytes) + codec_length, static_cast<std::size_t>(payload)));
      }
    }
  }
}

// A pipe whose output fails loses that packet, reported once; the packets
// after it go on. Other exceptions reach the caller.
TEST(TSPipeline, PipeFailures) {
  const std::string bytes = stream();
  TSPipeline pipeline(0);
  RecordingPipe pipe;
  pipeline.pipes.push_back(&pipe);
  pipe.fail_at = 188;
  TestSupport::LogCapture log;
  pipeline.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), 188 * 6);
  EXPECT_EQ(pipe.seen.size(), 6u);
  EXPECT_EQ(pipeline.failed_packets(), 1u);
  EXPECT_TRUE(log.contains("Packet at offset 188 not processed: Stream failed", 1));

  pipe.stop_at = 188 * 7;
  EXPECT_THROW(pipeline.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 188 * 6, 188 * 6),
               std::runtime_error);
  EXPECT_EQ(pipe.seen.back().offset, 188u * 7);
}

}  // namespace
}  // namespace Halvern::IndexGen
