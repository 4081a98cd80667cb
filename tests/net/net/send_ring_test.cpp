/*
 * Sends datagrams through a SendRing over loopback: add queues a message, submit or
 * submit_completions sends what is queued, and the results are in by the time that call returns. A
 * result is the number of bytes sent or a negated errno value, and it finds its way back by the
 * number or the Completion object given to add. The last test checks instead that the ring is
 * bound to one thread. Where no ring can be opened the tests skip rather than fail.
 */
#include "net/net/send_ring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net/udp_socket.h"
#include "support/udp_receiver.h"

namespace Torvex::Net {
namespace {

using TestSupport::OneDatagram;

// Null means the caller should skip its test. The errno printed is the one open left behind, so
// nothing may come between the two calls.
std::unique_ptr<SendRing> open_or_null(unsigned entries) {
  std::unique_ptr<SendRing> ring = SendRing::open(entries);
  if (!ring) std::fprintf(stderr, "no io_uring here: %s\n", std::strerror(errno));
  return ring;
}

// Ten messages from five sockets to five receivers through a ring of four:
// add refuses the fifth until a submit, and every result comes back with
// the tag it was added with, each datagram on its receiver in order.
TEST(SendRing, SendsToManySocketsThroughASmallRing) {
  std::unique_ptr<SendRing> ring = open_or_null(4);
  if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring";
  ASSERT_EQ(ring->capacity(), 4u);
  constexpr int SOCKETS = 5;
  std::vector<std::unique_ptr<UDPSocket>> senders;
  std::vector<std::unique_ptr<TestSupport::UdpReceiver>> receivers;
  std::vector<std::unique_ptr<OneDatagram>> messages;
  for (int i = 0; i < SOCKETS; ++i) {
    senders.push_back(std::make_unique<UDPSocket>(EndPoint(IPAddress(0x7f000001), 0)));
    ASSERT_GE(senders.back()->fd, 0);
    receivers.push_back(std::make_unique<TestSupport::UdpReceiver>());
  }
  // Message k goes to receiver k % 5, and its sender is picked the same way below. The length
  // tells the receiver and the letter the round: k = 7 is 102 bytes of 'b' for receiver 2.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < SOCKETS; ++i)
      messages.push_back(std::make_unique<OneDatagram>(std::string(100 + i, static_cast<char>('a' + round)),
                                                       receivers[static_cast<size_t>(i)]->address()));

  std::map<std::uint64_t, int> results;
  // emplace does not overwrite, so a tag delivered twice fails here instead of hiding the first
  // result.
  const auto deliver = [&results](std::uint64_t tag, int result) { EXPECT_TRUE(results.emplace(tag, result).second); };
  int refused = 0;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const int fd = senders[k % SOCKETS]->fd;
    // Messages 0 to 3 fill the ring and 4 is refused; after the submit 4 to 7 fill it again and 8
    // is refused. That makes the two refusals expected below. A refused message was not queued, so
    // it has to be added again.
    if (!ring->add(fd, messages[k]->header, 1000 + k)) {
      ++refused;
      EXPECT_EQ(ring->pending(), 4u);
      ring->submit(deliver);
      EXPECT_EQ(ring->pending(), 0u);
      ASSERT_TRUE(ring->add(fd, messages[k]->header, 1000 + k));
    }
  }
  // Messages 8 and 9 are still queued when the loop ends.
  ring->submit(deliver);
  EXPECT_EQ(refused, 2);
  ASSERT_EQ(results.size(), messages.size());
  for (std::size_t k = 0; k < messages.size(); ++k)
    EXPECT_EQ(results[1000 + k], static_cast<int>(messages[k]->data.size())) << k;
  for (int i = 0; i < SOCKETS; ++i) {
    EXPECT_EQ(receivers[static_cast<size_t>(i)]->next(), std::string(100 + i, 'a')) << i;
    EXPECT_EQ(receivers[static_cast<size_t>(i)]->next(), std::string(100 + i, 'b')) << i;
  }
}

// A message on a closed descriptor fails alone: the others around it go.
TEST(SendRing, AnErrorIsReportedForItsTagOnly) {
  std::unique_ptr<SendRing> ring = open_or_null(8);
  if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring";
  UDPSocket sender(EndPoint(IPAddress(0x7f000001), 0));
  ASSERT_GE(sender.fd, 0);
  TestSupport::UdpReceiver receiver;
  // Closed after the last descriptor this test opens, so not reused.
  const int closed = ::dup(sender.fd);
  ASSERT_GE(closed, 0);
  ::close(closed);
  // The headers are handed to the ring by reference, so the messages are kept alive until the
  // submit is over.
  OneDatagram first("first", receiver.address()), lost("lost", receiver.address()), last("last", receiver.address());
  ASSERT_TRUE(ring->add(sender.fd, first.header, 1));
  ASSERT_TRUE(ring->add(closed, lost.header, 2));
  ASSERT_TRUE(ring->add(sender.fd, last.header, 3));
  std::map<std::uint64_t, int> results;
  ring->submit([&results](std::uint64_t tag, int result) { results[tag] = result; });
  // 5 and 4 are the lengths of "first" and "last"; the failed send shows as a negated errno under
  // its own tag.
  EXPECT_EQ(results, (std::map<std::uint64_t, int>{{1, 5}, {2, -EBADF}, {3, 4}}));
  EXPECT_EQ(receiver.next(), "first");
  EXPECT_EQ(receiver.next(), "last");
  EXPECT_TRUE(receiver.nothing_waiting());
}

// submit_completions hands each result to the Completion it was added
// with.
TEST(SendRing, CompletionsBelongToTheirOwners) {
  std::unique_ptr<SendRing> ring = open_or_null(8);
  if (!ring) GTEST_SKIP() << "the kernel gives this process no io_uring";
  struct Owner : SendRing::Completion {
    void completed(int r) override { results.push_back(r); }
    std::vector<int> results;
  } one, two;
  UDPSocket sender(EndPoint(IPAddress(0x7f000001), 0));
  TestSupport::UdpReceiver receiver;
  OneDatagram a("aa", receiver.address()), b("bbb", receiver.address()), c("c", receiver.address());
  ASSERT_TRUE(ring->add(sender.fd, a.header, one));
  ASSERT_TRUE(ring->add(sender.fd, b.header, two));
  ASSERT_TRUE(ring->add(sender.fd, c.header, one));
  ring->submit_completions();
  // Sorted because the test does not rely on the order in which the two results of one owner
  // arrive.
  std::sort(one.results.begin(), one.results.end());
  EXPECT_EQ(one.results, (std::vector<int>{1, 2}));
  EXPECT_EQ(two.results, (std::vector<int>{3}));
}

// The ring is its opener's: a message added from another thread aborts in
// a debug build.
TEST(SendRingDeathTest, AnAddOffTheOpenersThreadAborts) {
  if (!MT::OwnerThread::CHECKED) GTEST_SKIP() << "a release build checks nothing";
  // Tried in the parent first, because a skip inside the death statement could not be reported
  // from the child. This ring is gone again before the statement opens its own.
  if (!open_or_null(1)) GTEST_SKIP() << "the kernel gives this process no io_uring";
  // The threadsafe style runs the test binary afresh for the child instead of only forking, which
  // suits a statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::unique_ptr<SendRing> ring = SendRing::open(1);
        UDPSocket sender(EndPoint(IPAddress(0x7f000001), 0));
        OneDatagram message("x", EndPoint(IPAddress(0x7f000001), 9));
        std::thread([&] { ring->add(sender.fd, message.header, 1); }).join();
      },
      "SendRing::add called off its owner thread");
}

}  // namespace
}  // namespace Torvex::Net
