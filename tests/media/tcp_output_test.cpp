#include "media/tcp_output.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/group.h"
#include "core/stream.h"
#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/misc/segment_buffer.h"
#include "support/fake_io.h"
#include "support/tcp_pair.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

// Reads from a descriptor until n bytes came, the peer closed, or nothing
// arrived for a second.
std::string receive(int fd, size_t n) {
  std::string got;
  char buffer[65536];
  while (got.size() < n) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) break;
    const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

// A TCP output attached to a stream of its own, as the stream core makes it,
// with the stream's first destinations.
struct AttachedOutput {
  static StreamRequest request_to(const std::vector<Destination>& destinations) {
    StreamRequest request;
    request.asset_id = "a";
    request.destinations = destinations;
    return request;
  }
  static Playlist one_item() {
    Playlist playlist;
    playlist.items.push_back(TestSupport::fake_item("a", 1));
    return playlist;
  }

  explicit AttachedOutput(const std::vector<Destination>& destinations = {})
      : stream(services, 1, 1, request_to(destinations), one_item(), &group, std::move(made)) {}

  TestSupport::FakeServices services;
  std::unique_ptr<Torvex::XML::Element> group_element =
      TestSupport::parse_xml("<group><buffer size='65536' count='2'/></group>");
  Group group{*group_element, services.config(), nullptr};
  std::unique_ptr<Torvex::XML::Element> element = TestSupport::parse_xml("<tcp/>");
  std::unique_ptr<TCPOutput> made = std::make_unique<TCPOutput>(*element);
  TCPOutput* output = made.get();  // the stream's
  Stream stream;
};

class TCPOutputTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { Torvex::Init::Sequence::run(); }

  std::unique_ptr<Output> make(const std::string& xml = "<tcp id='t'/>") {
    auto element = TestSupport::parse_xml(xml);
    return std::unique_ptr<Output>(StreamManager::output_registry.create(element->name, *element));
  }

  // The text as n segments of nearly equal size.
  Torvex::Misc::SegmentBuffer& unit(const std::string& text, size_t n) {
    content = text;
    data.reset();
    auto* p = reinterpret_cast<unsigned char*>(content.data());
    for (size_t i = 0; i < n; ++i) {
      const size_t from = text.size() * i / n, to = text.size() * (i + 1) / n;
      data.add({nullptr, p + from, to - from});
    }
    return data;
  }

  static std::string pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('A' + i % 53);
    return text;
  }

  static Destination to(int fd) { return {Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0), fd}; }

  std::string content;
  Torvex::Misc::SegmentBuffer data;
};

TEST_F(TCPOutputTest, EveryConnectionGetsTheWholeUnitInOrder) {
  auto output = make();
  TestSupport::TCPPair one, two;
  std::vector<Destination> destinations = {to(one.server), to(two.server)};
  const std::string text = pattern(188);
  EXPECT_TRUE(output->send_data(unit(text, 3), destinations, SendFlags::NONE));
  EXPECT_EQ(receive(one.client, 188), text);
  EXPECT_EQ(receive(two.client, 188), text);
}

TEST_F(TCPOutputTest, AUnitWithMoreSegmentsThanOneGatherIsSentWhole) {
  auto output = make();
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {to(pair.server)};
  const std::string text = pattern(300 * 7);
  EXPECT_TRUE(output->send_data(unit(text, 300), destinations, SendFlags::NONE));
  EXPECT_EQ(receive(pair.client, text.size()), text);
}

TEST_F(TCPOutputTest, PartialWritesAreContinuedForEveryConnection) {
  auto output = make();
  TestSupport::TCPPair one, two;
  const int small = 4096;
  for (int fd : {one.server, two.server}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<Destination> destinations = {to(one.server), to(two.server)};
  const std::string text = pattern(512 << 10);  // far more than either send buffer holds
  std::string got_one, got_two;
  std::thread reader([&] {
    got_one = receive(one.client, text.size());
    got_two = receive(two.client, text.size());
  });
  EXPECT_TRUE(output->send_data(unit(text, 5), destinations, SendFlags::NONE));
  reader.join();
  EXPECT_TRUE(got_one == text);
  EXPECT_TRUE(got_two == text);
}

TEST_F(TCPOutputTest, AClosedPeerOrNoConnectionFailsTheSend) {
  auto output = make();
  std::vector<Destination> none = {to(-1)};
  EXPECT_FALSE(output->send_data(unit("x", 1), none, SendFlags::NONE));

  TestSupport::TCPPair pair;
  ::close(pair.release_client());
  std::vector<Destination> destinations = {to(pair.server)};
  bool failed = false;
  // The first write may still be taken before the peer's reset arrives.
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !output->send_data(unit(pattern(1316), 1), destinations, SendFlags::NONE);
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed);
}

TEST_F(TCPOutputTest, APeerThatStopsReadingFailsAfterTheSendTimeOut) {
  auto output = make("<tcp><send timeout='0.2'/></tcp>");
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {to(pair.server)};
  const std::string text = pattern(16 << 20);  // more than the socket buffers hold
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(output->send_data(unit(text, 1), destinations, SendFlags::NONE));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(TCPOutputTest, AClosedAndReusedDescriptorNeverGetsTheStream) {
  auto output = make();
  TestSupport::TCPPair first;
  const int lent = first.server;
  std::vector<Destination> destinations = {to(lent)};
  EXPECT_TRUE(output->send_data(unit("one", 1), destinations, SendFlags::NONE));
  EXPECT_EQ(receive(first.client, 3), "one");

  // The controller closes its connection and the number comes back for
  // another client.
  TestSupport::TCPPair second;
  ASSERT_EQ(::dup2(second.server, lent), lent);
  first.release_server();

  EXPECT_TRUE(output->send_data(unit("two", 1), destinations, SendFlags::NONE));
  EXPECT_EQ(receive(first.client, 3), "two");
  ::send(lent, "ctl", 3, 0);
  EXPECT_EQ(receive(second.client, 3), "ctl");  // nothing of the stream before it
  ::close(lent);
}

TEST_F(TCPOutputTest, ADescriptorReusedBeforeTheFirstSendNeverGetsTheStream) {
  TestSupport::TCPPair first;
  const int lent = first.server;
  AttachedOutput attached({to(lent)});
  TCPOutput* output = attached.output;

  // The lender closes its connection before the stream has sent anything,
  // and the number comes back for another client.
  TestSupport::TCPPair second;
  ASSERT_EQ(::dup2(second.server, lent), lent);
  first.release_server();

  std::vector<Destination> destinations = {to(lent)};
  EXPECT_TRUE(output->send_data(unit("one", 1), destinations, SendFlags::NONE));
  EXPECT_EQ(receive(first.client, 3), "one");
  ::send(lent, "ctl", 3, 0);
  EXPECT_EQ(receive(second.client, 3), "ctl");
  ::close(lent);
}

TEST_F(TCPOutputTest, ALeftDestinationsConnectionIsNoLongerHeldOpen) {
  auto output = make();
  TestSupport::TCPPair leaving, staying;
  std::vector<Destination> destinations = {to(leaving.server), to(staying.server)};
  EXPECT_TRUE(output->send_data(unit("both", 1), destinations, SendFlags::NONE));
  destinations = {to(staying.server)};
  EXPECT_TRUE(output->send_data(unit("one", 1), destinations, SendFlags::NONE));
  ::close(leaving.release_server());
  EXPECT_EQ(receive(leaving.client, 100), "both");  // then end of stream
  char byte;
  EXPECT_EQ(::recv(leaving.client, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(receive(staying.client, 7), "bothone");
}

TEST_F(TCPOutputTest, AfterTheFinalUnitTheLendersCloseEndsTheConnection) {
  auto output = make();
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {to(pair.server)};
  EXPECT_TRUE(output->send_data(unit("data", 1), destinations, SendFlags::NONE));
  data.reset();
  EXPECT_TRUE(output->send_data(data, destinations, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED));
  ::close(pair.release_server());
  EXPECT_EQ(receive(pair.client, 100), "data");  // then end of stream, not a time-out
  char byte;
  EXPECT_EQ(::recv(pair.client, &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(TCPOutputTest, ASendWaitsWhileAControllerHoldsTheStreamsOutputMutex) {
  AttachedOutput attached;
  TCPOutput* output = attached.output;
  Stream& stream = attached.stream;

  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {to(pair.server)};
  std::atomic<bool> sent{false};
  stream.get_output_mutex().lock();
  std::thread sender([&] {
    output->send_data(unit("media", 1), destinations, SendFlags::NONE);
    sent = true;
  });
  ::send(pair.server, "REPLY", 5, 0);  // the controller's reply, written under the mutex
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);
  stream.get_output_mutex().unlock();
  sender.join();
  EXPECT_EQ(receive(pair.client, 10), "REPLYmedia");
}

}  // namespace
}  // namespace Halvern::Streamer
