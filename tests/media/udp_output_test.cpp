#include "media/udp_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/send_ring.h"
#include "net/net/udp_socket.h"
#include "support/log_capture.h"
#include "support/udp_receiver.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;

const IPAddress LOCALHOST(0x7f000001);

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
  output->flush();
  EXPECT_EQ(one.next(), packet);
  EXPECT_EQ(two.next(), packet);
}

TEST_F(UDPOutputTest, AFailedDestinationLeavesTheOthersAlone) {
  auto output = make();
  Receiver good;
  std::vector<Destination> destinations = {{EndPoint(IPAddress(0u), 0), -1}, {good.address(), -1}};
  EXPECT_TRUE(output->send_data(segments(3), destinations, SendFlags::NONE));
  output->flush();
  EXPECT_EQ(good.next(), "abc");
}

// Each said once: an address the host lacks by the system's refusal, one
// that gives no address by why (the kernel would bind 255.255.255.255).
TEST_F(UDPOutputTest, ASourceAddressItCannotUseMakesTheOutputInvalid) {
  const struct {
    const char* address;
    const char* logged;
  } cases[] = {
      {"192.0.2.1", "Can't bind to 192.0.2.1:0"},
      {"::1", "Output 'udp' not used: its source address \"::1\": IPv6 is not supported"},
      {"255.255.255.255",
       "Output 'udp' not used: its source address \"255.255.255.255\" is the broadcast address, which is not "
       "supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    TestSupport::LogCapture log;
    auto output = make(std::string("<udp><source address='") + c.address + "'/></udp>");
    EXPECT_FALSE(output->is_valid());
    EXPECT_TRUE(log.contains(c.logged, 1));
    EXPECT_EQ(log.texts(1).size(), 1u);
  }
}

TEST_F(UDPOutputTest, SocketOptionsDoNotStopTheOutput) {
  auto output = make("<udp><ip tos='16' ttl='4' multicast-ttl='2'/><join multicast='yes'/></udp>");
  ASSERT_TRUE(output->is_valid());
  Receiver receiver;
  std::vector<Destination> destinations = {{receiver.address(), -1}};
  EXPECT_TRUE(output->send_data(segments(2), destinations, SendFlags::NONE));
  output->flush();
  EXPECT_EQ(receiver.next(), "ab");
}

// Batched, a cycle's datagrams go out at its end; one at a time ("off")
// each goes as it is sent. Either way the same datagrams in the same order:
// full packets, a packet too large for a batch slot, short ones, and a
// destination list that changes between cycles. Each unit starts with a
// one-byte mark rewritten in place for the next, as a filter's header is.
TEST_F(UDPOutputTest, EveryModeSendsTheSameDatagramsInTheSameOrder) {
  struct Unit {
    size_t size;
    bool flush_after;  // the end of a cycle
  };
  const std::vector<Unit> units = {{1316, false}, {1316, false}, {1316, true}, {2000, false}, {1316, true},
                                   {700, false},  {1316, false}, {0, true},    {1316, true}};
  std::vector<unsigned char> pattern(2000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 13 + 5);

  std::map<std::string, std::vector<std::vector<std::string>>> got;
  for (const char* mode : {"off", "segment", "multiple"}) {
    auto output = make(std::string("<udp><batch mode='") + mode + "'/></udp>");
    ASSERT_TRUE(output->is_valid()) << mode;
    Receiver one, two;
    std::vector<Destination> both = {{one.address(), -1}, {two.address(), -1}};
    std::vector<Destination> first_only = {{one.address(), -1}};
    size_t k = 0;
    unsigned char mark = 0;
    for (const Unit& unit : units) {
      Torvex::Misc::SegmentBuffer buffer(4);
      mark = static_cast<unsigned char>(k);
      if (unit.size) buffer.add({nullptr, &mark, 1});
      buffer.add({nullptr, pattern.data(), unit.size / 2});
      buffer.add({nullptr, pattern.data() + unit.size / 2, unit.size - unit.size / 2});
      std::vector<Destination>& list = k < 5 ? both : first_only;
      EXPECT_TRUE(output->send_data(buffer, list, SendFlags::NONE)) << mode;
      if (unit.flush_after) output->flush();
      ++k;
    }
    for (Receiver* r : {&one, &two}) {
      got[mode].emplace_back();
      char datagram[65536];
      for (ssize_t n; (n = r->socket.crecvfrom(datagram, sizeof datagram, MSG_DONTWAIT, nullptr)) >= 0;)
        got[mode].back().emplace_back(datagram, static_cast<size_t>(n));
    }
  }
  ASSERT_EQ(got["off"].size(), 2u);
  EXPECT_EQ(got["off"][0].size(), units.size());
  EXPECT_EQ(got["off"][1].size(), 5u);
  EXPECT_EQ(got["segment"], got["off"]);
  EXPECT_EQ(got["multiple"], got["off"]);
}

TEST_F(UDPOutputTest, BatchedDatagramsWaitForTheEndOfTheCycle) {
  auto output = make();
  Receiver receiver;
  std::vector<Destination> destinations = {{receiver.address(), -1}};
  EXPECT_TRUE(output->send_data(segments(3), destinations, SendFlags::NONE));
  EXPECT_TRUE(receiver.nothing_waiting());
  output->flush();
  EXPECT_EQ(receiver.next(), "abc");
}

// At the end of a cycle the batch goes on the ring it is handed, and stays
// held until the ring is submitted; with batch/@ring off, or without a
// ring, it goes at once. A flush never uses a ring.
TEST_F(UDPOutputTest, TheEndOfACycleQueuesTheBatchOnTheRingItIsHanded) {
  std::unique_ptr<Torvex::Net::SendRing> ring = Torvex::Net::SendRing::open(8);
  if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring";
  struct Case {
    const char* xml;
    bool with_ring;
    bool queued;
  };
  for (const Case& c :
       {Case{"<udp/>", true, true}, Case{"<udp><batch ring='no'/></udp>", true, false}, Case{"<udp/>", false, false}}) {
    SCOPED_TRACE(std::string(c.xml) + (c.with_ring ? " with a ring" : " without a ring"));
    auto output = make(c.xml);
    Receiver receiver;
    std::vector<Destination> destinations = {{receiver.address(), -1}};
    ASSERT_TRUE(output->send_data(segments(3), destinations, SendFlags::NONE));
    output->end_cycle(c.with_ring ? ring.get() : nullptr);
    EXPECT_EQ(ring->pending(), c.queued ? 1u : 0u);
    EXPECT_EQ(output->holds_data(), c.queued);
    output->flush();  // changes nothing while the batch is queued
    EXPECT_EQ(output->holds_data(), c.queued);
    ring->submit_completions();
    EXPECT_FALSE(output->holds_data());
    EXPECT_EQ(receiver.next(), "abc");
    EXPECT_TRUE(receiver.nothing_waiting());
  }
}

using UDPOutputDeathTest = UDPOutputTest;

// The output is its stream thread's, the first to send: a send from
// another thread aborts in a debug build.
TEST_F(UDPOutputDeathTest, ASendOffTheStreamThreadAborts) {
  if (!Torvex::MT::OwnerThread::CHECKED) GTEST_SKIP() << "a release build checks nothing";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto send_from_two_threads = [this] {
    auto output = make();
    Receiver receiver;
    std::vector<Destination> destinations(1, Destination{receiver.address(), -1});
    output->send_data(segments(2), destinations, SendFlags::NONE);
    std::thread([&] { output->send_data(segments(2), destinations, SendFlags::NONE); }).join();
  };
  EXPECT_DEATH(send_from_two_threads(), "UDPOutput::send_data called off its owner thread");
}

}  // namespace
}  // namespace Halvern::Streamer
