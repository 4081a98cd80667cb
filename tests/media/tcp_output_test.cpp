#include "media/tcp_output.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/group.h"
#include "core/stream.h"
#include "core/stream_manager.h"
#include "foundation/init/sequence.h"
#include "foundation/misc/segment_buffer.h"
#include "net/net/send_ring.h"
#include "support/fake_clock.h"
#include "support/fake_io.h"
#include "support/tcp_pair.h"
#include "support/wait.h"
#include "support/xml_text.h"

namespace Halvern::Streamer {
namespace {

// The records read from a record-keeping descriptor (a SOCK_SEQPACKET
// pair), one for each write made to the other end, until they hold n bytes
// or nothing arrived for a second.
std::vector<std::string> records(int fd, size_t n) {
  std::vector<std::string> got;
  std::string buffer(1 << 20, '\0');
  for (size_t total = 0; total < n;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) break;
    const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (r <= 0) break;
    got.emplace_back(buffer.data(), static_cast<size_t>(r));
    total += static_cast<size_t>(r);
  }
  return got;
}

bool nodelay(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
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

  explicit AttachedOutput(const std::vector<Destination>& destinations = {}, const std::string& settings = "")
      : element(TestSupport::parse_xml("<tcp>" + settings + "</tcp>")),
        made(std::make_unique<TCPOutput>(*element)),
        output(made.get()),
        stream(services, 1, 1, request_to(destinations), one_item(), &group, std::move(made)) {}

  TestSupport::FakeServices services;
  std::unique_ptr<Torvex::XML::Element> group_element =
      TestSupport::parse_xml("<group><buffer size='65536' count='2'/></group>");
  Group group{*group_element, services.config(), nullptr};
  std::unique_ptr<Torvex::XML::Element> element;
  std::unique_ptr<TCPOutput> made;
  TCPOutput* output;  // the stream's
  Stream stream;
};

// How long a reader that must get a whole transfer waits for more: a bound
// only a hung output reaches (the outputs here give up after 30 s at most).
constexpr double WHOLE_TRANSFER_IDLE = 30;

// Socket buffers of a few kilobytes, so that a cycle's writes are more
// than the connection takes.
void shrink_buffers(const TestSupport::TCPPair& pair) {
  const int small = 4096;
  ::setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// How the units of a cycle leave: each at once, or gathered and written at
// the end of the stream thread's cycle, directly or through its ring.
enum class Way { UNIT, CYCLE, RING };

struct WayCase {
  const char* name;
  const char* settings;  // children of "tcp"
  Way way;
};

const WayCase WAYS[] = {
    {"OneWritePerUnit", "<batch mode='off'/>", Way::UNIT},
    {"OneWritePerCycle", "<batch ring='no'/>", Way::CYCLE},
    {"OnTheThreadsRing", "", Way::RING},
};

class TCPOutputTest : public ::testing::TestWithParam<WayCase> {
protected:
  static void SetUpTestSuite() { Torvex::Init::Sequence::run(); }

  void SetUp() override {
    if (GetParam().way != Way::RING) return;
    ring = Torvex::Net::SendRing::open(64);
    if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring: " << std::strerror(errno);
  }

  std::string settings(const std::string& more = "") const { return GetParam().settings + more; }

  std::unique_ptr<Output> make(const std::string& more = "") {
    auto element = TestSupport::parse_xml("<tcp id='t'>" + settings(more) + "</tcp>");
    return std::unique_ptr<Output>(StreamManager::output_registry.create(element->name, *element));
  }

  // The end of a stream thread's cycle: the output's end_cycle, and with a
  // ring the ring's submission, then the flush that finishes the cycle.
  bool end_cycle(Output& output) {
    const bool queued = output.end_cycle(ring.get());
    if (ring) ring->submit_completions();
    return output.flush() && queued;
  }

  // Cycles without new units until no connection is behind, each once one
  // of `fds` has room (or 10 ms have passed); false when a cycle failed or
  // they did not catch up within 30 s.
  bool catch_up(Output& output, const std::vector<int>& fds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.backed_up() && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> room;
      for (int fd : fds) room.push_back({fd, POLLOUT, 0});
      ::poll(room.data(), room.size(), 10);
      if (!end_cycle(output)) return false;
    }
    return !output.backed_up();
  }

  // One cycle that sends each text as a unit: a header of the unit's number
  // (rewritten in place for every unit, as a framing filter's is) and the
  // text as `pieces` segments. True when every send and the flush went well.
  bool cycle(Output& output, const std::vector<std::string>& texts, std::vector<Destination>& destinations,
             size_t pieces = 1) {
    // A stream whose send fails sends nothing more.
    for (size_t u = 0; u < texts.size(); ++u) {
      std::snprintf(header, sizeof header, "%04zu:", u % 10000);
      if (!output.send_data(unit(texts[u], pieces, true), destinations, SendFlags::NONE)) return false;
    }
    return end_cycle(output);
  }

  // Hands the output's one connection, with buffers of a few kilobytes,
  // more than it takes: the texts sent, and the output is behind.
  std::vector<std::string> hand_more_than_it_takes(Output& output, const TestSupport::TCPPair& pair,
                                                   std::vector<Destination>& destinations) {
    shrink_buffers(pair);
    destinations = {to(pair.server)};
    const auto sent = texts(3, 100000);
    EXPECT_TRUE(cycle(output, sent, destinations));
    EXPECT_TRUE(output.backed_up());
    return sent;
  }

  // What the cycle's texts look like on the connection.
  static std::string framed(const std::vector<std::string>& texts) {
    std::string all;
    char h[24];
    for (size_t u = 0; u < texts.size(); ++u) {
      std::snprintf(h, sizeof h, "%04zu:", u % 10000);
      all += h + texts[u];
    }
    return all;
  }

  // The text as n segments of nearly equal size, after the header when asked.
  Torvex::Misc::SegmentBuffer& unit(const std::string& text, size_t n, bool with_header = false) {
    data.reset();
    if (with_header) data.add({nullptr, reinterpret_cast<unsigned char*>(header), 5});
    auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
    for (size_t i = 0; i < n; ++i) {
      const size_t from = text.size() * i / n, to = text.size() * (i + 1) / n;
      data.add({nullptr, p + from, to - from});
    }
    return data;
  }

  static std::string pattern(size_t n, size_t shift = 0) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('A' + (i + shift) % 53);
    return text;
  }

  // count texts of n bytes, each different.
  static std::vector<std::string> texts(size_t count, size_t n) {
    std::vector<std::string> list;
    for (size_t i = 0; i < count; ++i) list.push_back(pattern(n, i));
    return list;
  }

  static Destination to(int fd) { return {Torvex::Net::EndPoint(Torvex::Net::IPAddress(0x7f000001), 0), fd}; }

  std::unique_ptr<Torvex::Net::SendRing> ring;
  char header[24] = {};  // its first five bytes go out
  Torvex::Misc::SegmentBuffer data;
};

TEST_P(TCPOutputTest, EveryConnectionGetsEveryUnitWholeAndInOrder) {
  auto output = make();
  TestSupport::TCPPair one, two;
  std::vector<Destination> destinations = {to(one.server), to(two.server)};
  const auto sent = texts(5, 188);
  EXPECT_TRUE(cycle(*output, sent, destinations, 3));
  EXPECT_FALSE(output->holds_data());
  const std::string expected = framed(sent);
  EXPECT_EQ(TestSupport::receive_bytes(one.client, expected.size()), expected);
  EXPECT_EQ(TestSupport::receive_bytes(two.client, expected.size()), expected);
}

TEST_P(TCPOutputTest, AUnitWithMoreSegmentsThanABatchTakesIsSentWhole) {
  auto output = make();
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {to(pair.server)};
  const std::vector<std::string> sent = {pattern(100), pattern(300 * 100, 7), pattern(100, 3)};
  const std::vector<size_t> pieces = {1, 300, 1};
  bool ok = true;
  for (size_t u = 0; u < sent.size(); ++u) {
    std::snprintf(header, sizeof header, "%04zu:", u);
    ok = output->send_data(unit(sent[u], pieces[u], true), destinations, SendFlags::NONE) && ok;
  }
  EXPECT_TRUE(end_cycle(*output) && ok);
  const std::string expected = framed(sent);
  EXPECT_EQ(TestSupport::receive_bytes(pair.client, expected.size()), expected);
}

// A connection whose peer reads more slowly than the cycle writes takes
// the batch in parts; the rest follows at later cycles as room comes, for
// every connection, with nothing lost, repeated or out of order.
TEST_P(TCPOutputTest, PartialWritesAreContinuedForEveryConnection) {
  auto output = make();
  TestSupport::TCPPair one, two;
  const int small = 4096;
  for (int fd : {one.server, two.server}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<Destination> destinations = {to(one.server), to(two.server)};
  // Far more than either send buffer holds: in one batch, then in more
  // than one.
  const auto first = texts(100, 1316), second = texts(400, 1316);
  const std::string expected = framed(first) + framed(second);
  std::string got_one, got_two;
  std::thread reader_one(
      [&] { got_one = TestSupport::receive_bytes(one.client, expected.size(), WHOLE_TRANSFER_IDLE); });
  std::thread reader_two(
      [&] { got_two = TestSupport::receive_bytes(two.client, expected.size(), WHOLE_TRANSFER_IDLE); });
  EXPECT_TRUE(cycle(*output, first, destinations));
  EXPECT_TRUE(catch_up(*output, {one.server, two.server}));
  EXPECT_TRUE(cycle(*output, second, destinations));
  EXPECT_TRUE(catch_up(*output, {one.server, two.server}));
  reader_one.join();
  reader_two.join();
  EXPECT_TRUE(got_one == expected);
  EXPECT_TRUE(got_two == expected);
}

TEST_P(TCPOutputTest, AClosedPeerOrNoConnectionFailsTheCycle) {
  auto output = make();
  std::vector<Destination> none = {to(-1)};
  EXPECT_FALSE(cycle(*output, {"x"}, none));
  EXPECT_FALSE(output->holds_data());

  TestSupport::TCPPair pair;
  ::close(pair.release_client());
  std::vector<Destination> destinations = {to(pair.server)};
  bool failed = false;
  // The first write may still be taken before the peer's reset arrives.
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !cycle(*output, {pattern(1316)}, destinations);
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed);
}

// A connection that cannot take a cycle's write is not waited for (the
// clock here stands still, so a wait for room would never end): the rest
// is kept for it, and the output takes no new unit but the final one until
// it has caught up. Once it has taken nothing for the send time-out, the
// cycle fails and the connection is closed.
TEST_P(TCPOutputTest, AFullConnectionIsSkippedUntilItCatchesUpOrTimesOut) {
  TestSupport::FakeClock clock;
  auto element = TestSupport::parse_xml("<tcp id='t'>" + settings("<send timeout='5'/>") + "</tcp>");
  TCPOutput output(*element, clock);
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the peer reads again" : "the peer never reads");
    TestSupport::TCPPair pair;
    shrink_buffers(pair);
    std::vector<Destination> destinations = {to(pair.server)};
    const auto sent = texts(3, 100000);  // more than the socket buffers hold
    EXPECT_TRUE(cycle(output, sent, destinations));
    EXPECT_TRUE(output.backed_up());
    EXPECT_FALSE(output.holds_data());  // what is kept is a copy
    const std::string more = pattern(1316);
    EXPECT_EQ(output.send(unit(more, 1), destinations, SendFlags::NONE, 1316, 1316, 0, 0), 0);
    clock.advance(4);
    EXPECT_TRUE(end_cycle(output));
    if (reads) {
      const std::string expected = framed(sent);
      std::string got;
      std::thread reader([&] { got = TestSupport::receive_bytes(pair.client, expected.size(), WHOLE_TRANSFER_IDLE); });
      EXPECT_TRUE(catch_up(output, {pair.server}));
      reader.join();
      EXPECT_TRUE(got == expected);
      EXPECT_EQ(output.send(unit(more, 1), destinations, SendFlags::NONE, 1316, 1316, 0, 0), 1316);
      EXPECT_TRUE(end_cycle(output));
      EXPECT_EQ(TestSupport::receive_bytes(pair.client, more.size()), more);
    } else {
      clock.advance(1);
      EXPECT_FALSE(end_cycle(output));
      // Its connection ends inside a unit, so nothing may follow on it.
      EXPECT_LT(::send(pair.server, "REPLY", 5, MSG_NOSIGNAL | MSG_DONTWAIT), 0);
    }
  }
}

TEST_P(TCPOutputTest, AClosedAndReusedDescriptorNeverGetsTheStream) {
  auto output = make();
  TestSupport::TCPPair first;
  const int lent = first.server;
  std::vector<Destination> destinations = {to(lent)};
  EXPECT_TRUE(cycle(*output, {"one"}, destinations));
  EXPECT_EQ(TestSupport::receive_bytes(first.client, 8), "0000:one");

  // The controller closes its connection and the number comes back for
  // another client.
  TestSupport::TCPPair second;
  ASSERT_EQ(::dup2(second.server, lent), lent);
  first.release_server();

  EXPECT_TRUE(cycle(*output, {"two"}, destinations));
  EXPECT_EQ(TestSupport::receive_bytes(first.client, 8), "0000:two");
  ::send(lent, "ctl", 3, 0);
  EXPECT_EQ(TestSupport::receive_bytes(second.client, 3), "ctl");  // nothing of the stream before it
  ::close(lent);
}

TEST_P(TCPOutputTest, ADescriptorReusedBeforeTheFirstSendNeverGetsTheStream) {
  TestSupport::TCPPair first;
  const int lent = first.server;
  AttachedOutput attached({to(lent)}, settings());
  TCPOutput* output = attached.output;

  // The lender closes its connection before the stream has sent anything,
  // and the number comes back for another client.
  TestSupport::TCPPair second;
  ASSERT_EQ(::dup2(second.server, lent), lent);
  first.release_server();

  std::vector<Destination> destinations = {to(lent)};
  EXPECT_TRUE(cycle(*output, {"one"}, destinations));
  EXPECT_EQ(TestSupport::receive_bytes(first.client, 8), "0000:one");
  ::send(lent, "ctl", 3, 0);
  EXPECT_EQ(TestSupport::receive_bytes(second.client, 3), "ctl");
  ::close(lent);
}

TEST_P(TCPOutputTest, ALeftDestinationsConnectionIsNoLongerHeldOpen) {
  auto output = make();
  TestSupport::TCPPair leaving, staying;
  std::vector<Destination> destinations = {to(leaving.server), to(staying.server)};
  EXPECT_TRUE(cycle(*output, {"both"}, destinations));
  destinations = {to(staying.server)};
  EXPECT_TRUE(cycle(*output, {"one"}, destinations));
  ::close(leaving.release_server());
  EXPECT_EQ(TestSupport::receive_bytes(leaving.client, 100), "0000:both");  // then end of stream
  char byte;
  EXPECT_EQ(::recv(leaving.client, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(TestSupport::receive_bytes(staying.client, 17), "0000:both0000:one");
}

// The final unit goes out with whatever the cycle held before it, at once:
// whoever learns that the stream finished may write on the connection next.
TEST_P(TCPOutputTest, AfterTheFinalUnitTheLendersCloseEndsTheConnection) {
  auto output = make();
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {to(pair.server)};
  EXPECT_TRUE(output->send_data(unit("data", 1), destinations, SendFlags::NONE));
  data.reset();
  EXPECT_TRUE(output->send_data(data, destinations, SendFlags::END_OF_STREAM | SendFlags::SHORT_ALLOWED));
  EXPECT_FALSE(output->holds_data());
  ::close(pair.release_server());
  EXPECT_EQ(TestSupport::receive_bytes(pair.client, 100), "data");  // then end of stream, not a time-out
  char byte;
  EXPECT_EQ(::recv(pair.client, &byte, 1, MSG_DONTWAIT), 0);
}

// A write never waits while a controller holds the stream's output mutex
// to write on the connection: what is due is kept, copied (a unit larger
// than a batch as well), and goes out after the controller's reply, at the
// first flush once it has let go. Meanwhile the output counts as backed up
// (the stream gives it nothing new) and keeps its destination list.
TEST_P(TCPOutputTest, WhatIsDueWhileAControllerHoldsTheOutputMutexFollowsItsReply) {
  AttachedOutput attached({}, settings());
  TCPOutput* output = attached.output;
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations = {to(pair.server)};
  const std::vector<std::string> sent = {pattern(100), pattern(300 * 100, 7), pattern(100, 3)};
  const std::vector<size_t> pieces = {1, 300, 1};
  std::atomic<int> phase{0};
  attached.stream.get_output_mutex().lock();
  std::thread stream_thread([&] {
    // The ring is its opener's, as a stream thread's is.
    if (ring) ring = Torvex::Net::SendRing::open(64);
    bool ok = true;
    for (size_t u = 0; u < sent.size(); ++u) {
      std::snprintf(header, sizeof header, "%04zu:", u);
      ok = output->send_data(unit(sent[u], pieces[u], true), destinations, SendFlags::NONE) && ok;
    }
    EXPECT_TRUE(end_cycle(*output) && ok);
    EXPECT_TRUE(output->backed_up());
    EXPECT_TRUE(output->waits_for_writer());
    EXPECT_FALSE(output->holds_data());  // copied: the stream's buffers are free
    phase = 1;
    TestSupport::wait_until([&] { return phase == 2; }, 30);
    EXPECT_TRUE(end_cycle(*output));
    EXPECT_FALSE(output->backed_up());
    EXPECT_FALSE(output->waits_for_writer());
  });
  EXPECT_TRUE(TestSupport::wait_until([&] { return phase == 1; }, 30));
  char byte;
  EXPECT_EQ(::recv(pair.client, &byte, 1, MSG_DONTWAIT), -1) << "nothing before the reply";
  // The controller's reply, written under the mutex.
  ::send(pair.server, "REPLY", 5, 0);
  attached.stream.get_output_mutex().unlock();
  phase = 2;
  stream_thread.join();
  const std::string expected = "REPLY" + framed(sent);
  EXPECT_EQ(TestSupport::receive_bytes(pair.client, expected.size()), expected);
}

// A controller's reply on a connection that is behind (its backlog ends
// inside a unit) goes after everything the stream handed that connection;
// a reader that does not take it within the send time-out loses the
// connection rather than get the reply inside a unit, and the stream fails.
TEST_P(TCPOutputTest, AReplyUnderTheOutputMutexFollowsWhatTheConnectionWasHanded) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the peer reads" : "the peer never reads");
    AttachedOutput attached({}, settings(reads ? "<send timeout='30'/>" : "<send timeout='0.3'/>"));
    TestSupport::TCPPair pair;
    std::vector<Destination> destinations;
    const auto sent = hand_more_than_it_takes(*attached.output, pair, destinations);

    const std::string expected = framed(sent) + "REPLY";
    std::string got;
    std::thread reader;
    if (reads)
      reader =
          std::thread([&] { got = TestSupport::receive_bytes(pair.client, expected.size(), WHOLE_TRANSFER_IDLE); });
    // The controller, as StreamManager::lock_stream and an RTSP reply do.
    attached.stream.get_output_mutex().lock();
    EXPECT_EQ(attached.stream.clear_output_for_writer(), reads);
    ::send(pair.server, "REPLY", 5, MSG_NOSIGNAL | (reads ? 0 : MSG_DONTWAIT));
    attached.stream.get_output_mutex().unlock();
    if (reads) {
      reader.join();
      EXPECT_TRUE(got == expected);
      EXPECT_TRUE(end_cycle(*attached.output));
      EXPECT_FALSE(attached.output->backed_up());
    } else {
      got = TestSupport::receive_bytes(pair.client, expected.size());
      EXPECT_LT(got.size(), framed(sent).size());
      EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << "the reply landed inside a unit";
      EXPECT_FALSE(end_cycle(*attached.output));
    }
  }
}

// A writer that may not wait on a client (the main thread's ANNOUNCE) is
// told at once that a connection is behind, and nothing else changes: the
// stream goes on, and once the client has taken it all the connection is
// clear for the write.
TEST_P(TCPOutputTest, AWriterThatMayNotWaitIsToldAConnectionIsBehind) {
  AttachedOutput attached({}, settings("<send timeout='30'/>"));
  TestSupport::TCPPair pair;
  std::vector<Destination> destinations;
  const auto sent = hand_more_than_it_takes(*attached.output, pair, destinations);
  const auto clear_now = [&] {
    attached.stream.get_output_mutex().lock();
    const bool clear = attached.stream.clear_output_for_writer(false);
    attached.stream.get_output_mutex().unlock();
    return clear;
  };
  EXPECT_FALSE(clear_now());

  const std::string expected = framed(sent);
  std::string got;
  std::thread reader([&] { got = TestSupport::receive_bytes(pair.client, expected.size(), WHOLE_TRANSFER_IDLE); });
  EXPECT_TRUE(TestSupport::wait_until(clear_now, 30));
  reader.join();
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(end_cycle(*attached.output));
  EXPECT_FALSE(attached.output->backed_up());
}

// What a cycle has ready reaches each connection in one write, as one
// record on a record-keeping socket; a batch that fills up in the cycle
// goes out then, the rest at the cycle's end.
TEST_P(TCPOutputTest, TheUnitsOfACycleGoOutInOneWritePerConnection) {
  struct Case {
    size_t units;
    size_t writes_per_unit, writes_per_cycle;  // one write per unit, or batched
  };
  // Each unit is two parts (header, text): a batch holds half as many units.
  const size_t per_batch = TCPOutput::BATCH_PARTS / 2;
  for (const Case c : {Case{5, 5, 1}, Case{per_batch + 22, per_batch + 22, 2}}) {
    SCOPED_TRACE(c.units);
    auto output = make();
    int one[2], two[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, one), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, two), 0);
    const int room = 1 << 20;
    for (int fd : {one[0], two[0]}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::vector<Destination> destinations = {to(one[0]), to(two[0])};
    const auto sent = texts(c.units, 188);
    const size_t bytes = framed(sent).size();
    // A record socket queues only a few records: they are read meanwhile.
    std::vector<std::string> got_one, got_two;
    std::thread reader_one([&] { got_one = records(one[1], bytes); });
    std::thread reader_two([&] { got_two = records(two[1], bytes); });
    EXPECT_TRUE(cycle(*output, sent, destinations));
    reader_one.join();
    reader_two.join();
    const size_t writes = GetParam().way == Way::UNIT ? c.writes_per_unit : c.writes_per_cycle;
    for (const std::vector<std::string>& got : {got_one, got_two}) {
      EXPECT_EQ(got.size(), writes);
      std::string whole;
      for (const std::string& r : got) whole += r;
      EXPECT_TRUE(whole == framed(sent));
    }
    output.reset();
    for (int fd : {one[0], one[1], two[0], two[1]}) ::close(fd);
  }
}

// Every connection the output writes to, the stream's first ones from the
// moment it is attached and a later one from its first unit, sends what it
// is given at once rather than wait for the peer's acknowledgements.
TEST_P(TCPOutputTest, MediaConnectionsSendWithoutNaglesDelay) {
  TestSupport::TCPPair first, later;
  ASSERT_FALSE(nodelay(first.server));
  AttachedOutput attached({to(first.server)}, settings());
  EXPECT_TRUE(nodelay(first.server));
  EXPECT_FALSE(nodelay(later.server));
  std::vector<Destination> destinations = {to(first.server), to(later.server)};
  EXPECT_TRUE(cycle(*attached.output, {"x"}, destinations));
  EXPECT_TRUE(nodelay(later.server));
}

INSTANTIATE_TEST_SUITE_P(TCPOutput, TCPOutputTest, ::testing::ValuesIn(WAYS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace Halvern::Streamer
