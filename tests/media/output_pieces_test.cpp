// A unit of more pieces than one gathered send takes (a trick frame cut
// into the one-byte pieces of a small-block index): every output, in every
// way it sends, with the framing filters in front, puts it out whole and
// byte for byte, several such units in one cycle included.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/output.h"
#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/send_ring.h"
#include "support/log_capture.h"
#include "support/tcp_pair.h"
#include "support/udp_receiver.h"
#include "support/xml_text.h"

namespace OutputPiecesTest {
namespace {

using Halvern::Streamer::Destination;
using Halvern::Streamer::Output;
using Halvern::Streamer::SendFlags;
using Halvern::Streamer::StreamManager;

// How the wire shows one unit of payload.
enum class Framing { NONE, RTP, INTERLEAVED, CHUNKED };

struct Way {
  const char* name;
  const char* xml;
  bool udp;
  Framing framing;
  bool ring;  // the cycle ends on a SendRing
};

const Way ways[] = {
    {"udp, one send a unit", "<udp><batch mode='off'/></udp>", true, Framing::NONE, false},
    {"udp, segmentation offload", "<udp><batch mode='segment' ring='no'/></udp>", true, Framing::NONE, false},
    {"udp, segmentation offload on the ring", "<udp/>", true, Framing::NONE, true},
    {"udp, sendmmsg", "<udp><batch mode='multiple'/></udp>", true, Framing::NONE, false},
    {"udp with rtp", "<udp><filters><rtp/></filters></udp>", true, Framing::RTP, false},
    {"tcp, one write a unit", "<tcp><batch mode='off'/></tcp>", false, Framing::NONE, false},
    {"tcp, one write a cycle", "<tcp><batch ring='no'/></tcp>", false, Framing::NONE, false},
    {"tcp on the ring", "<tcp/>", false, Framing::NONE, true},
    {"rtsp interleaved", "<tcp><filters><rtsp-interleave/></filters></tcp>", false, Framing::INTERLEAVED, false},
    {"rtsp interleaved rtp", "<tcp><filters><rtp/><rtsp-interleave/></filters></tcp>", false, Framing::INTERLEAVED,
     true},
    {"http chunked", "<tcp><batch mode='off'/><filters><http-chunked/></filters></tcp>", false, Framing::CHUNKED,
     false},
};

// What the wire carries for `payload` sent as one unit; an RTP header is
// random, so only its size is known: `rtp` bytes stand for it.
std::string framed(const std::string& payload, Framing framing, std::size_t rtp) {
  switch (framing) {
    case Framing::NONE: return payload;
    case Framing::RTP: return std::string(rtp, '?') + payload;
    case Framing::INTERLEAVED: {
      const std::size_t length = payload.size() + rtp;
      return std::string{'$', '\0', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)} +
             std::string(rtp, '?') + payload;
    }
    case Framing::CHUNKED: {
      char size[24];
      std::snprintf(size, sizeof size, "%zX\r\n", payload.size());
      return size + payload + "\r\n";
    }
  }
  return "";
}

// The RTP headers of a received run of units blanked out, so that it
// compares with `framed`.
std::string blank_rtp(std::string wire, const std::vector<std::size_t>& unit_starts, std::size_t rtp) {
  for (const std::size_t at : unit_starts)
    for (std::size_t k = 0; k < rtp && at + k < wire.size(); ++k) wire[at + k] = '?';
  return wire;
}

class OutputPieces : public ::testing::TestWithParam<Way> {
protected:
  static void SetUpTestSuite() { Torvex::Init::Sequence::run(); }
};

// Units of 129, 1000 and 1316 one-byte pieces (each after an empty one),
// three of each in a cycle, different bytes in each.
TEST_P(OutputPieces, AUnitOfMorePiecesThanOneSendTakesGoesOutWhole) {
  const Way& way = GetParam();
  std::unique_ptr<Torvex::Net::SendRing> ring;
  if (way.ring) {
    ring = Torvex::Net::SendRing::open(16);
    if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring";
  }
  auto element = TestSupport::parse_xml(way.xml);
  std::unique_ptr<Output> output(StreamManager::output_registry.create(element->name, *element));
  ASSERT_TRUE(output && output->is_valid());
  TestSupport::UdpReceiver receiver;
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {
      way.udp ? Destination{receiver.address(), -1}
              : Destination{Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0), pair.server}};
  const std::size_t rtp = std::string(way.xml).find("<rtp") != std::string::npos ? 12 : 0;
  TestSupport::LogCapture log;

  for (const std::size_t pieces : {129u, 1000u, 1316u}) {
    SCOPED_TRACE(std::to_string(pieces) + " pieces");
    std::vector<std::string> payloads;
    std::string expected;
    std::vector<std::size_t> starts;  // of each unit on the wire
    for (int u = 0; u < 3; ++u) {
      std::string payload(pieces, '\0');
      for (std::size_t i = 0; i < pieces; ++i) payload[i] = static_cast<char>(i * 7 + u * 101 + pieces);
      payloads.push_back(payload);
      starts.push_back(expected.size() + (way.framing == Framing::INTERLEAVED ? 4 : 0));
      expected += framed(payload, way.framing, rtp);
    }
    for (std::string& payload : payloads) {
      Torvex::Misc::SegmentBuffer unit(4);
      for (char& byte : payload) {
        unit.add({nullptr, reinterpret_cast<unsigned char*>(&byte), 0});
        unit.add({nullptr, reinterpret_cast<unsigned char*>(&byte), 1});
      }
      EXPECT_EQ(output->send(unit, destinations, SendFlags::SHORT_ALLOWED, pieces, 1316, 0, 0),
                static_cast<int>(pieces));
    }
    EXPECT_TRUE(output->end_cycle(ring.get()));
    if (ring) ring->submit_completions();
    EXPECT_TRUE(output->flush());
    EXPECT_FALSE(output->holds_data());

    std::string wire;
    if (way.udp) {
      for (int u = 0; u < 3; ++u) {
        const std::string datagram = receiver.next();
        EXPECT_EQ(datagram.size(), framed(payloads[static_cast<std::size_t>(u)], way.framing, rtp).size()) << u;
        wire += datagram;
      }
      EXPECT_TRUE(receiver.nothing_waiting());
    } else {
      wire = TestSupport::receive_bytes(pair.client, expected.size());
    }
    EXPECT_EQ(blank_rtp(wire, starts, rtp), expected);
  }
  EXPECT_FALSE(log.contains("overflowed"));
}

INSTANTIATE_TEST_SUITE_P(EveryOutput, OutputPieces, ::testing::ValuesIn(ways), [](const auto& param_info) {
  std::string name;
  for (const char c : std::string(param_info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace OutputPiecesTest
