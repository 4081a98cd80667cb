#include "net/net/write_batch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_pair.h"

namespace Torvex::Net {
namespace {

// A connected pair of stream sockets, closed on destruction.
struct StreamPair {
  int fds[2] = {-1, -1};
  StreamPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~StreamPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// The batch points at long parts and copies short ones: a header rewritten
// in one scratch area for every unit (as a framing filter's is) goes out as
// it was at each add, and parts that follow one another in memory go out
// as one.
TEST(WriteBatch, EachUnitKeepsTheBytesItWasAddedWith) {
  WriteBatch batch(8, 16);
  std::string payload(3000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
  char header[24];  // its first five bytes are a unit's header
  std::string expected;
  // Three units of a header and a payload cut in two pieces of one buffer;
  // the pieces of one buffer take one part, so all fit in eight.
  for (std::size_t u = 0; u < 3; ++u) {
    std::snprintf(header, sizeof header, "<%03zu>", u % 1000);
    char* body = payload.data() + u * 1000;
    iovec parts[3] = {{header, 5}, {body, 600}, {body + 600, 400}};
    ASSERT_TRUE(batch.add(parts, 3));
    expected += std::string(header, 5) + std::string(body, 1000);
  }
  std::memset(header, '-', sizeof header);
  EXPECT_EQ(batch.size(), expected.size());

  StreamPair pair;
  std::string got;
  EXPECT_EQ(batch.write(pair.fds[0]), static_cast<long>(expected.size()));
  got = TestSupport::receive_bytes(pair.fds[1], expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(WriteBatch, RefusesWhatDoesNotFitAndTakesNothingOfIt) {
  WriteBatch batch(2, 16);
  std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  iovec two[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  iovec one{c.data(), c.size()};
  EXPECT_TRUE(batch.add(&one, 1));
  EXPECT_FALSE(batch.add(two, 2));
  EXPECT_EQ(batch.size(), 100u);
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.add(two, 2));
}

// What an earlier send took is not sent again: the rest follows from the
// byte given, across part boundaries.
TEST(WriteBatch, AWriteFromAnOffsetSendsOnlyTheRest) {
  WriteBatch batch(4, 0);
  std::string a = "abcdef", b = "ghij";
  iovec parts[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  ASSERT_TRUE(batch.add(parts, 2));
  for (const std::size_t from : {0u, 3u, 6u, 8u, 10u}) {
    StreamPair pair;
    EXPECT_EQ(batch.write(pair.fds[0], from), 10);
    ::shutdown(pair.fds[0], SHUT_WR);
    EXPECT_EQ(TestSupport::receive_bytes(pair.fds[1], 10), (a + b).substr(from)) << from;
  }
}

// A write takes what the connection takes without waiting and tells how
// far it got; copy_rest gives the rest, whose write from there completes
// the batch. A peer that has gone fails at once.
TEST(WriteBatch, AFullConnectionTakesPartAndTheRestIsCopiedOut) {
  std::string head(100, 'h'), big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  WriteBatch batch(2, 100);
  iovec parts[2] = {{head.data(), head.size()}, {big.data(), big.size()}};
  ASSERT_TRUE(batch.add(parts, 2));
  StreamPair pair;
  const long taken = batch.write(pair.fds[0]);
  ASSERT_GT(taken, 0);
  ASSERT_LT(taken, static_cast<long>(batch.size()));
  std::vector<unsigned char> rest = {'>'};
  batch.copy_rest(static_cast<std::size_t>(taken), rest);
  EXPECT_TRUE(std::string(rest.begin() + 1, rest.end()) == (head + big).substr(static_cast<std::size_t>(taken)));

  std::string got;
  std::thread reader([&] { got = TestSupport::receive_bytes(pair.fds[1], batch.size()); });
  long at = taken;
  for (int i = 0; i < 10000 && at >= 0 && at < static_cast<long>(batch.size()); ++i) {
    pollfd room{pair.fds[0], POLLOUT, 0};
    ::poll(&room, 1, 100);
    at = batch.write(pair.fds[0], static_cast<std::size_t>(at));
  }
  reader.join();
  EXPECT_EQ(at, static_cast<long>(batch.size()));
  EXPECT_TRUE(got == head + big);

  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_EQ(batch.write(pair.fds[0]), -1);
}

}  // namespace
}  // namespace Torvex::Net
