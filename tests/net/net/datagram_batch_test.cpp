#include "net/net/datagram_batch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net/socket_address.h"
#include "net/net/udp_socket.h"
#include "support/log_capture.h"
#include "support/udp_receiver.h"

namespace Torvex::Net {
namespace {

using Mode = DatagramBatch::Mode;

// Datagrams of the given sizes, each filled with its own letter.
std::vector<std::string> datagrams(const std::vector<size_t>& sizes) {
  std::vector<std::string> list;
  for (size_t i = 0; i < sizes.size(); ++i) list.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
  return list;
}

// Adds each datagram as two parts, as a filter's header and the payload.
void add_all(DatagramBatch& batch, std::vector<std::string>& list) {
  for (std::string& d : list) {
    const size_t head = d.size() / 3;
    iovec parts[2] = {{d.data(), head}, {d.data() + head, d.size() - head}};
    ASSERT_TRUE(batch.add(parts, 2));
  }
}

std::vector<std::string> receive(TestSupport::UdpReceiver& receiver, size_t n) {
  std::vector<std::string> got;
  // Timed out and empty are told apart: an empty datagram is one too.
  for (size_t i = 0; i < n; ++i) {
    TestSupport::UdpReceiver::Stamped d = receiver.take_stamped(true);
    EXPECT_FALSE(d.timed_out) << "datagram " << i;
    got.push_back(d.data);
  }
  EXPECT_TRUE(receiver.nothing_waiting());
  return got;
}

struct BatchCase {
  const char* name;
  Mode mode;
  std::vector<size_t> sizes;
  size_t calls;  // system calls for one destination
  bool rings;    // goes on a SendRing rather than by send
};

// The case's datagrams in a batch, for two receivers.
class DatagramBatchSends : public ::testing::TestWithParam<BatchCase> {
protected:
  DatagramBatchSends() : batch(64, 1400, 64, GetParam().mode), sent(datagrams(GetParam().sizes)) {}
  void SetUp() override {
    ASSERT_GE(sender.fd, 0);
    add_all(batch, sent);
  }

  UDPSocket sender{EndPoint(IPAddress(0x7f000001), 0)};
  TestSupport::UdpReceiver one, two;
  DatagramBatch batch;
  std::vector<std::string> sent;
};

TEST_P(DatagramBatchSends, EveryDestinationGetsTheDatagramsInOrder) {
  const BatchCase& c = GetParam();
  EXPECT_EQ(batch.send(sender.fd, to_sockaddr(one.address())), c.calls);
  EXPECT_EQ(batch.send(sender.fd, to_sockaddr(two.address())), c.calls);
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(receive(one, sent.size()), sent);
  EXPECT_EQ(receive(two, sent.size()), sent);
  EXPECT_EQ(batch.get_mode(), c.mode);
}

// Through a ring of two entries, which the 64 datagrams of two offload
// sends to each of two destinations overfill: the batch submits it as it
// queues, and stays whole until its last result is in.
TEST_P(DatagramBatchSends, QueuedOnARingEveryDestinationGetsTheSameDatagrams) {
  const BatchCase& c = GetParam();
  std::unique_ptr<SendRing> ring = SendRing::open(2);
  if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring: " << std::strerror(errno);
  const sockaddr_in to[] = {to_sockaddr(one.address()), to_sockaddr(two.address())};
  ASSERT_EQ(batch.queue(*ring, sender.fd, to), c.rings);
  if (!c.rings) {
    EXPECT_FALSE(batch.queued());
    EXPECT_EQ(ring->pending(), 0u);
    EXPECT_TRUE(one.nothing_waiting());
    return;
  }
  EXPECT_TRUE(batch.queued());
  EXPECT_EQ(batch.size(), sent.size());
  ring->submit_completions();
  EXPECT_FALSE(batch.queued());
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(receive(one, sent.size()), sent);
  EXPECT_EQ(receive(two, sent.size()), sent);
}

INSTANTIATE_TEST_SUITE_P(
    DatagramBatch, DatagramBatchSends,
    ::testing::Values(BatchCase{"OneSizeIsOneOffloadSend", Mode::SEGMENT, {1316, 1316, 1316, 1316}, 1, true},
                      BatchCase{"ShorterLastIsStillOneOffloadSend", Mode::SEGMENT, {1328, 1328, 200}, 1, true},
                      BatchCase{"MixedSizesGoByMmsg", Mode::SEGMENT, {1316, 200, 1316}, 1, false},
                      BatchCase{"MoreThanTheKernelSegmentsInOneSend", Mode::SEGMENT, std::vector<size_t>(64, 1316), 2,
                                true},
                      BatchCase{"MmsgOnly", Mode::MULTIPLE, {1316, 1316, 1316}, 1, false},
                      BatchCase{"OneDatagram", Mode::SEGMENT, {1316}, 1, true},
                      BatchCase{"AnEmptyLastDatagramIsNotLost", Mode::SEGMENT, {1316, 1316, 0}, 1, false}),
    [](const auto& which) { return std::string(which.param.name); });

// The batch points at long parts and copies short ones. A header
// rewritten in one scratch area for every datagram (as a filter's is) must
// go out as it was at each add, also across two offload sends; so must a
// datagram of more parts than the batch keeps, whose scratch is reused.
TEST(DatagramBatch, EachDatagramKeepsTheBytesItWasAddedWith) {
  for (Mode mode : {Mode::SEGMENT, Mode::MULTIPLE}) {
    UDPSocket sender(EndPoint(IPAddress(0x7f000001), 0));
    ASSERT_GE(sender.fd, 0);
    TestSupport::UdpReceiver receiver;
    constexpr size_t COUNT = DatagramBatch::MAX_SEGMENTS + 2;
    DatagramBatch batch(COUNT + 1, 1400, 64, mode);
    std::string payload(1316 + COUNT, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
    char header[12];
    std::vector<std::string> expected;
    for (size_t i = 0; i < COUNT; ++i) {
      std::memset(header, static_cast<int>('A' + i % 26), sizeof header);
      // The payload as three pieces of one buffer, the middle one short.
      char* body = payload.data() + i;
      iovec parts[4] = {{header, sizeof header}, {body, 700}, {body + 700, 4}, {body + 704, 612}};
      ASSERT_TRUE(batch.add(parts, 4));
      expected.push_back(std::string(header, sizeof header) + std::string(body, 1316));
    }
    char scratch[DatagramBatch::MAX_PARTS + 2];
    std::vector<iovec> many;
    for (size_t i = 0; i < sizeof scratch; ++i) {
      scratch[i] = static_cast<char>('a' + i);
      many.push_back({&scratch[i], 1});
    }
    ASSERT_TRUE(batch.add(many.data(), many.size()));
    expected.emplace_back(scratch, sizeof scratch);
    std::memset(scratch, '-', sizeof scratch);
    std::memset(header, '-', sizeof header);

    batch.send(sender.fd, to_sockaddr(receiver.address()));
    batch.clear();
    EXPECT_EQ(receive(receiver, expected.size()), expected) << static_cast<int>(mode);
  }
}

TEST(DatagramBatch, RefusesWhatDoesNotFit) {
  DatagramBatch batch(2, 100, 64, Mode::SEGMENT);
  std::string big(101, 'x'), fits(100, 'y');
  iovec too_big{big.data(), big.size()};
  iovec ok{fits.data(), fits.size()};
  EXPECT_FALSE(batch.add(&too_big, 1));
  EXPECT_TRUE(batch.add(&ok, 1));
  EXPECT_TRUE(batch.add(&ok, 1));
  EXPECT_FALSE(batch.add(&ok, 1));
  EXPECT_EQ(batch.size(), 2u);
}

// A socket without UDP checksums is one the kernel will not segment for: the
// batch goes out by sendmmsg, and every later one too, with one log line in
// the process (none here when a test before logged it).
TEST(DatagramBatch, FallsBackOnceWhenTheKernelRefusesOffload) {
  TestSupport::LogCapture log;
  const bool logged_before = DatagramBatch::refusal_logged();
  UDPSocket sender(EndPoint(IPAddress(0x7f000001), 0));
  const int no_check = 1;
  ASSERT_EQ(::setsockopt(sender.fd, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
  TestSupport::UdpReceiver receiver;
  DatagramBatch batch(8, 1400, 64, Mode::SEGMENT);
  DatagramBatch other(8, 1400, 64, Mode::SEGMENT);
  for (DatagramBatch* b : {&batch, &batch, &other}) {
    std::vector<std::string> sent = datagrams({1316, 1316, 1316});
    add_all(*b, sent);
    b->send(sender.fd, to_sockaddr(receiver.address()));
    b->clear();
    EXPECT_EQ(receive(receiver, sent.size()), sent);
    EXPECT_EQ(b->get_mode(), Mode::MULTIPLE);
  }
  EXPECT_EQ(log.count("UDP segmentation offload refused"), logged_before ? 0 : 1);
  EXPECT_TRUE(DatagramBatch::refusal_logged());
}

// A refusal known only from the ring's result: the batch holds its
// datagrams (and takes no more) until then, sends them again by sendmmsg to
// each destination that was refused, logs once in the process and queues
// no more.
TEST(DatagramBatch, AnOffloadRefusedOnTheRingGoesAgainBySendmmsg) {
  std::unique_ptr<SendRing> ring = SendRing::open(8);
  if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring: " << std::strerror(errno);
  TestSupport::LogCapture log;
  const bool logged_before = DatagramBatch::refusal_logged();
  UDPSocket sender(EndPoint(IPAddress(0x7f000001), 0));
  const int no_check = 1;
  ASSERT_EQ(::setsockopt(sender.fd, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
  TestSupport::UdpReceiver one, two;
  const sockaddr_in to[] = {to_sockaddr(one.address()), to_sockaddr(two.address())};
  DatagramBatch batch(8, 1400, 64, Mode::SEGMENT);
  std::vector<std::string> sent = datagrams({1316, 1316, 1316});
  add_all(batch, sent);
  ASSERT_TRUE(batch.queue(*ring, sender.fd, to));
  iovec more{sent[0].data(), sent[0].size()};
  EXPECT_FALSE(batch.add(&more, 1));
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_TRUE(one.nothing_waiting());

  ring->submit_completions();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.get_mode(), Mode::MULTIPLE);
  EXPECT_EQ(receive(one, sent.size()), sent);
  EXPECT_EQ(receive(two, sent.size()), sent);
  EXPECT_EQ(log.count("UDP segmentation offload refused"), logged_before ? 0 : 1);
  EXPECT_TRUE(DatagramBatch::refusal_logged());

  add_all(batch, sent);
  EXPECT_FALSE(batch.queue(*ring, sender.fd, to));
}

// A batch belongs to the thread that first uses it: another thread's add
// aborts in a debug build.
TEST(DatagramBatchDeathTest, AnAddOffItsThreadAborts) {
  if (!MT::OwnerThread::CHECKED) GTEST_SKIP() << "a release build checks nothing";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DatagramBatch batch(4, 100, 8, Mode::SEGMENT);
        std::vector<std::string> one = datagrams({10});
        add_all(batch, one);
        std::thread([&] { add_all(batch, one); }).join();
      },
      "DatagramBatch::add called off its owner thread");
}

}  // namespace
}  // namespace Torvex::Net
