/*
 * Checks the filters that frame a unit of stream data for the wire (RTP headers, HTTP chunks, RTSP
 * interleaved frames), singly and stacked. A filter is built from a scrap of XML through the
 * output filter registry, a counted payload is laid into the fixture's segment buffer, and the
 * filter changes that buffer in place before it is flattened to bytes and compared. Payload,
 * buffer and destinations are shared fixture state, so a new unit overwrites the last. The final
 * test goes a level up and builds whole outputs, to see which filter chains suit which packet
 * size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/output.h"
#include "core/output_filter.h"
#include "core/stream_manager.h"
#include "foundation/init/new_factory.h"
#include "foundation/init/sequence.h"
#include "foundation/misc/segment_buffer.h"
#include "support/log_capture.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using Bytes = std::vector<std::uint8_t>;

class OutputFilters : public ::testing::Test {
protected:
  static void SetUpTestSuite() { Torvex::Init::Sequence::run(); }

  // The root element's name is the registry key, so the tag alone picks the filter. The parsed
  // element is gone when this returns: a filter must take what it needs from it while it is
  // constructed.
  std::unique_ptr<OutputFilter> make(const std::string& xml) {
    auto element = TestSupport::parse_xml(xml);
    return std::unique_ptr<OutputFilter>(Output::filter_registry.create(element->name, *element));
  }

  // A unit of n payload bytes (0, 1, 2, ...) held as a view, as the stream's
  // read buffers give it.
  Torvex::Misc::SegmentBuffer& unit(std::size_t n) {
    payload.resize(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i);
    // Drops the previous unit's segments along with whatever a filter added around them.
    data.reset();
    // The segment points into payload, so it holds only until the next call resizes or refills
    // that vector. For n of 0 the buffer stays without segments.
    if (n) data.add({nullptr, payload.data(), n});
    return data;
  }

  // Lays out a fresh unit on each call, so it cannot chain filters; the stacking test calls them
  // on data directly. The result is a copy and outlives later runs.
  Bytes run(OutputFilter& filter, std::size_t n, double now = 0, double npt = 0, SendFlags flags = SendFlags::NONE) {
    filter.filter(unit(n), destinations, flags, now, npt);
    return flat(data);
  }

  static Bytes flat(const Torvex::Misc::SegmentBuffer& buffer) {
    Bytes out;
    for (std::uint32_t i = 0; i < buffer.get_count(); ++i)
      out.insert(out.end(), buffer[i].data, buffer[i].data + buffer[i].length);
    return out;
  }

  static std::uint32_t be32(const Bytes& b, std::size_t at) {
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or
    // more would not fit after moving up 24 bits. There is no bounds check, so the caller must
    // know that four bytes follow.
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
  }
  static std::uint16_t be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
  }

  // Backing store for the segment in data, and the expected bytes once a filter has run.
  Bytes payload;
  Torvex::Misc::SegmentBuffer data;
  // Empty unless a test fills it; only the interleaving tests depend on what it holds.
  std::vector<Destination> destinations;
};

TEST_F(OutputFilters, RegisteredUnderTheirElementNames) {
  for (const char* name : {"rtp", "http-chunked", "rtsp-interleave"})
    EXPECT_NE(Output::filter_registry.find(name), nullptr) << name;
}

TEST_F(OutputFilters, RtpDefaultHeaderPrecedesTheUnit) {
  TestSupport::LogCapture log;
  auto rtp = make("<rtp/>");
  EXPECT_TRUE(log.contains("Creating RTP output filter with payload type 33", 3));
  const Bytes out = run(*rtp, 1316, 1.5);
  // 1316 payload bytes behind a 12-byte header.
  ASSERT_EQ(out.size(), 1328u);
  // Version 2 in the top two bits, with no padding, extension or contributing sources.
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x21);
  EXPECT_EQ(be32(out, 4), 135000u);  // 1.5 s of the 90 kHz clock
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), payload);
}

// The payload type is written as a whole byte, so 160 comes out as 0xA0: marker bit set, type 32.
TEST_F(OutputFilters, RtpPayloadTypeAndExtensionIdTakeTheirLowBits) {
  struct Case {
    const char* xml;
    std::uint8_t byte1;
  } cases[] = {
      {"<rtp><payload/></rtp>", 33},               // missing attribute: default
      {"<rtp><payload type=''/></rtp>", 0},        // present but empty reads as 0
      {"<rtp><payload type='160'/></rtp>", 0xA0},  // 128 and above set the marker bit
  };
  for (const auto& c : cases) EXPECT_EQ(run(*make(c.xml), 10)[1], c.byte1) << c.xml;

  TestSupport::LogCapture log;
  // 65537 is 0x10001, and the 16-bit field keeps the 1. The log shows the configured number, not
  // the shortened one.
  const Bytes out = run(*make("<rtp><extension id='65537'/></rtp>"), 10);
  EXPECT_TRUE(log.contains("RTP NPT extension on ID 65537", 3));
  EXPECT_EQ(be16(out, 12), 1);
}

TEST_F(OutputFilters, RtpExtensionCarriesThePlayPosition) {
  auto rtp = make("<rtp><extension id='1'/></rtp>");
  const Bytes out = run(*rtp, 1316, 0, 10.0);
  // The extension adds 8 bytes: 12 + 8 + 1316.
  ASSERT_EQ(out.size(), 1336u);
  // 0x80 with the extension bit, 0x10, set.
  EXPECT_EQ(out[0], 0x90);
  EXPECT_EQ(be16(out, 12), 1);
  // The extension's length, counted in 32-bit words without its own 4-byte head.
  EXPECT_EQ(be16(out, 14), 1);
  // 900000, which is 10 s at 90 kHz. The clock argument is 0 here, so the value can only come from
  // the play position.
  EXPECT_EQ(be32(out, 16), 0x000DBBA0u);
}

TEST_F(OutputFilters, RtpSequenceRisesByOneAndWraps) {
  auto rtp = make("<rtp/>");
  // The starting number is read from the first packet rather than assumed.
  const Bytes first = run(*rtp, 188);
  const std::uint32_t ssrc = be32(first, 8);
  std::uint16_t previous = be16(first, 2);
  bool wrapped = false;
  // One more than the sequence space, so the wrap from 65535 to 0 is met.
  for (int i = 0; i < 65536; ++i) {
    const Bytes out = run(*rtp, 0);
    ASSERT_EQ(out.size(), 12u);  // an empty unit is a header alone
    const std::uint16_t sequence = be16(out, 2);
    // The sum is an int, so the cast is what turns 65535 + 1 into 0. Asserting, not expecting,
    // ends the loop at the first break in place of thousands of repeats.
    ASSERT_EQ(sequence, static_cast<std::uint16_t>(previous + 1));
    wrapped |= sequence == 0;
    previous = sequence;
    ASSERT_EQ(be32(out, 8), ssrc);
  }
  EXPECT_TRUE(wrapped);
}

TEST_F(OutputFilters, RtpTimeStampsWrapToTheirLow32Bits) {
  auto rtp = make("<rtp/>");
  // 50000 s at 90 kHz is 4500000000 ticks, which leaves 205032704 after one wrap.
  EXPECT_EQ(be32(run(*rtp, 0, 50000.0), 4), static_cast<std::uint32_t>(4500000000ull - 4294967296ull));
  // Going back to 0 shows that the stamp follows the time passed in and is not accumulated.
  EXPECT_EQ(be32(run(*rtp, 0, 0.0), 4), 0u);
}

TEST_F(OutputFilters, TwoRtpFiltersHaveTheirOwnSequenceAndSource) {
  auto a = make("<rtp/>");
  auto b = make("<rtp/>");
  // The call on b sits between the two on a: with a shared counter a2 would be two above a1.
  const Bytes a1 = run(*a, 0), b1 = run(*b, 0), a2 = run(*a, 0);
  EXPECT_EQ(be16(a2, 2), static_cast<std::uint16_t>(be16(a1, 2) + 1));
  // Random 32-bit sources: equal only by a one-in-four-billion chance.
  EXPECT_NE(be32(a1, 8), be32(b1, 8));
}

// Sizes are upper-case hex without leading zeros: 188 is BC. An empty unit gives 0 and two line
// ends, which in HTTP is also the chunk that ends a body.
TEST_F(OutputFilters, ChunkedFramesEachUnitAsOneChunk) {
  struct Case {
    std::size_t length;
    std::string size_line;
  } cases[] = {{1316, "524"}, {188, "BC"}, {4096, "1000"}, {0, "0"}};
  auto chunked = make("<http-chunked/>");
  for (const auto& c : cases) {
    const Bytes out = run(*chunked, c.length);
    Bytes expected(c.size_line.begin(), c.size_line.end());
    expected.insert(expected.end(), {'\r', '\n'});
    expected.insert(expected.end(), payload.begin(), payload.end());
    expected.insert(expected.end(), {'\r', '\n'});
    EXPECT_EQ(out, expected) << c.length;
  }
}

TEST_F(OutputFilters, InterleaveHeaderNamesTheFirstDestinationsChannel) {
  auto interleave = make("<rtsp-interleave/>");
  destinations = {{Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 2), 5},
                  {Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 9), 6}};
  Bytes out = run(*interleave, 1316);
  ASSERT_EQ(out.size(), 1320u);
  // A dollar sign, the channel, then the length in two bytes: 0x0524 is 1316. The channel is the
  // first destination's port, 2; the second's port 9 has no effect.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x24, 0x02, 0x05, 0x24}));
  EXPECT_EQ(Bytes(out.begin() + 4, out.end()), payload);

  // An empty unit still yields a frame, a bare header of length 0, under the end-of-stream flag
  // too.
  out = run(*interleave, 0, 0, 0, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED);
  EXPECT_EQ(out, (Bytes{0x24, 0x02, 0x00, 0x00}));

  destinations.clear();
  // With no destination to take a port from, the channel is 0.
  EXPECT_EQ(run(*interleave, 188)[1], 0);
}

TEST_F(OutputFilters, WrappingFiltersFrameWhatTheFiltersBeforeThemMade) {
  auto rtp = make("<rtp/>");
  auto chunked = make("<http-chunked/>");
  auto interleave = make("<rtsp-interleave/>");
  destinations = {{Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 1), 5}};

  // rtp, then chunked: one chunk of 1328 bytes.
  unit(1316);
  rtp->filter(data, destinations, SendFlags::NONE, 0, 0);
  chunked->filter(data, destinations, SendFlags::NONE, 0, 0);
  Bytes out = flat(data);
  // 1316 + 12 is 1328, hex 530: five bytes of size line, the chunk, and the closing line end.
  ASSERT_EQ(out.size(), 5 + 1328 + 2u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "530\r\n");
  EXPECT_EQ(out[5], 0x80);

  // chunked, then interleave: the frame length counts the chunk framing.
  unit(1316);
  chunked->filter(data, destinations, SendFlags::NONE, 0, 0);
  interleave->filter(data, destinations, SendFlags::NONE, 0, 0);
  out = flat(data);
  // 5 + 1316 + 2 bytes of chunk, behind the 4-byte interleave header.
  ASSERT_EQ(out.size(), 4 + 1323u);
  EXPECT_EQ(be16(out, 2), 1323);
  EXPECT_EQ(std::string(out.begin() + 4, out.begin() + 9), "524\r\n");
}

// Stands for the transport-stream filters, which walk whole packets.
class PacketWalker : public OutputFilter {
public:
  explicit PacketWalker(Torvex::XML::Element& element) : OutputFilter(element) {}
  void filter(Torvex::Misc::SegmentBuffer&, std::vector<Destination>&, SendFlags, double, double) override {}
  // This answer alone makes an output check its packet size against 188.
  bool needs_whole_packets() const override { return true; }
};

// 1316 is 7 x 188, while 1000 leaves 60 over. The size is refused wherever the walker stands in
// the chain, and accepted when no filter needs whole packets.
TEST_F(OutputFilters, PacketWalkingChainsNeedUnitsOfWholePackets) {
  // Static because the registry is handed its address and must not be left pointing at a dead
  // local.
  static Torvex::Init::NewFactory<OutputFilter, PacketWalker, Torvex::XML::Element&> walker;
  Output::filter_registry.add("test-walker", &walker);
  struct Case {
    const char* settings;
    bool valid;
  } cases[] = {
      {"<packet size='1316'/><filters><test-walker/><rtp/></filters>", true},
      {"<packet size='1000'/><filters><rtp/><test-walker/></filters>", false},
      {"<packet size='1000'/><filters><rtp/><http-chunked/></filters>", true},
  };
  for (const char* kind : {"udp", "tcp"}) {
    for (const auto& c : cases) {
      // A new capture for each case, so a message from an earlier one cannot count.
      TestSupport::LogCapture log;
      auto element = TestSupport::parse_xml(std::string("<") + kind + " id='out'>" + c.settings + "</" + kind + ">");
      std::unique_ptr<Output> output(StreamManager::output_registry.create(kind, *element));
      ASSERT_TRUE(output);
      EXPECT_EQ(output->is_valid(), c.valid) << kind << c.settings;
      EXPECT_EQ(
          log.contains("Output 'out' has packet size 1000, not a multiple of 188 as its filter 'test-walker' needs", 1),
          !c.valid)
          << kind << c.settings;
    }
  }
}

}  // namespace
}  // namespace Halvern::Streamer
