#include "media/udp_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/udp_socket.h"
#include "support/log_capture.h"
#include "support/udp_receiver.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;

const IPAddress LOOPBACK(0x7f000001);

using Receiver = TestSupport::UdpReceiver;

class UDPOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Torvex::Init::Sequence::run(); }

  std::unique_ptr<Output> make(const std::string& xml = "<udp id='u'/>") {
    auto element = TestSupport::parse_xml(xml);
    return std::unique_ptr<Output>(StreamManager::output_registry.create(element->name, *element));
  }

  // n segments of one byte each ('a', 'b', ...), with an empty one between.
  Torvex::Misc::SegmentBuffer& segments(unsigned n) {
    bytes.assign(n, 0);
    data.reset();
    for (unsigned i = 0; i < n; ++i) {
      bytes[i] = static_cast<unsigned char>('a' + i % 26);
      data.add({nullptr, &bytes[i], 1});
      data.add({nullptr, &bytes[i], 0});
    }
    return data;
  }

  std::vector<unsigned char> bytes;
  Torvex::Misc::SegmentBuffer data;
};

TEST_F(UDPOutputTest, EveryDestinationGetsTheSameDatagram) {
  auto output = make();
  ASSERT_TRUE(output->is_valid());
  EXPECT_NE(output->get_source().port, 0);  // the port the system chose
  Receiver one, two;
  std::vector<Destination> destinations = {{one.address(), -1}, {two.address(), -1}};
  std::string packet(1316, '\0');
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7);
  data.add({nullptr, reinterpret_cast<unsigned char*>(packet.data()), 500});
  data.add({nullptr, reinterpret_cast<unsigned char*>(packet.data()) + 500, 816});

  EXPECT_EQ(output->send(data, destinations, SendFlags::NONE, 1316, 1316, 0, 0), 1316);
  EXPECT_EQ(one.next(), packet);
  EXPECT_EQ(two.next(), packet);
}

TEST_F(UDPOutputTest, AFailedDestinationLeavesTheOthersAlone) {
  auto output = make();
  Receiver good;
  std::vector<Destination> destinations = {{EndPoint(IPAddress(0u), 0), -1}, {good.address(), -1}};
  EXPECT_TRUE(output->send_data(segments(3), destinations, SendFlags::NONE));
  EXPECT_EQ(good.next(), "abc");
}

TEST_F(UDPOutputTest, MoreSegmentsThanOneGatherFailWithoutSending) {
  auto output = make();
  Receiver receiver;
  std::vector<Destination> destinations = {{receiver.address(), -1}};

  EXPECT_TRUE(output->send_data(segments(128), destinations, SendFlags::NONE));
  EXPECT_EQ(receiver.next().size(), 128u);

  TestSupport::LogCapture log;
  EXPECT_FALSE(output->send_data(segments(129), destinations, SendFlags::NONE));
  EXPECT_TRUE(log.contains("UDP output with 129 segments overflowed IOVEC_SIZE 128!", 1));
  EXPECT_TRUE(receiver.nothing_waiting());
}

TEST_F(UDPOutputTest, AnAddressTheHostLacksMakesTheOutputInvalid) {
  TestSupport::LogCapture log;
  auto output = make("<udp><source address='192.0.2.1'/></udp>");
  EXPECT_FALSE(output->is_valid());
  EXPECT_TRUE(log.contains("Can't bind to 192.0.2.1:0", 1));
}

TEST_F(UDPOutputTest, SocketOptionsDoNotStopTheOutput) {
  auto output = make("<udp><ip tos='16' ttl='4' multicast-ttl='2'/><join multicast='yes'/></udp>");
  ASSERT_TRUE(output->is_valid());
  Receiver receiver;
  std::vector<Destination> destinations = {{receiver.address(), -1}};
  EXPECT_TRUE(output->send_data(segments(2), destinations, SendFlags::NONE));
  EXPECT_EQ(receiver.next(), "ab");
}

}  // namespace
}  // namespace Halvern::Streamer
