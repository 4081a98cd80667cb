/*
 * Drives a buffered stream over one end of a real TCP connection and checks when bytes move
 * between its buffers and the socket. A socket subclass logs the raw calls beneath the stream,
 * while the other end is worked directly with system calls to send, shut down or collect what
 * arrived. The tests cover reading up to the end, filling and flushing, sizes of zero and a
 * failing write.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/net/tcp_stream.h"
#include "support/tcp_pair.h"

using namespace Torvex::Net;

namespace {

// Records every raw read and write that reaches the socket.
class RecordingSocket : public TCPSocket {
public:
  using TCPSocket::TCPSocket;
  ssize_t cread(void* buf, size_t count) override {
    ssize_t n = TCPSocket::cread(buf, count);
    reads.push_back(n);
    return n;
  }
  ssize_t cwrite(const void* buf, size_t count) override {
    writes.push_back(count);
    return TCPSocket::cwrite(buf, count);
  }
  std::vector<ssize_t> reads;
  std::vector<size_t> writes;
};

struct StreamFixture : ::testing::Test {
  TestSupport::TCPPair pair;
  RecordingSocket socket{pair.release_server()};

  std::string pending_at_peer() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(pair.client, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got;
  }
};

TEST_F(StreamFixture, ReadsThroughTheBufferAndSeesTheEnd) {
  std::string data(3000, 'r');
  ASSERT_EQ(::send(pair.client, data.data(), data.size(), 0), 3000);
  ::shutdown(pair.client, SHUT_WR);
  TCPStream stream(socket, 1024, 1024);
  std::string got(3000, '\0');
  stream.read(got.data(), 3000);
  EXPECT_EQ(got, data);
  for (ssize_t n : socket.reads) EXPECT_LE(n, 1024);
  // At most 1024 bytes come per read, so 3000 need at least three: 1024, 1024 and 952.
  EXPECT_GE(socket.reads.size(), 3u);
  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(stream.eof());
}

TEST_F(StreamFixture, WritesWhenTheBufferFillsOrOnFlush) {
  {
    TCPStream stream(socket, 1024, 1024);
    // 1023 bytes leave one place free in the buffer of 1024, so the next character fills it and
    // causes the write.
    stream << std::string(1023, 'w');
    EXPECT_TRUE(socket.writes.empty());
    stream << 'x';
    ASSERT_EQ(socket.writes.size(), 1u);
    EXPECT_EQ(socket.writes[0], 1024u);
    stream << "tail" << std::flush;
    ASSERT_EQ(socket.writes.size(), 2u);
    // Left unflushed on purpose: the stream ends with this block, and the peer must not receive
    // it.
    stream << "dropped";
  }
  EXPECT_EQ(pending_at_peer(), std::string(1023, 'w') + "x" + "tail");
}

TEST_F(StreamFixture, ZeroSizesStillWork) {
  TCPStream stream(socket, 0, 0);
  stream << "ab" << std::flush;
  EXPECT_EQ(pending_at_peer(), "ab");
  ASSERT_EQ(::send(pair.client, "cd", 2, 0), 2);
  EXPECT_EQ(stream.get(), 'c');
  EXPECT_EQ(stream.get(), 'd');
}

TEST_F(StreamFixture, WriteFailureShowsInTheStreamState) {
  ::close(pair.release_client());
  TCPStream stream(socket, 1024, 16);
  for (int i = 0; i < 100000 && stream.good(); ++i) stream << "0123456789abcdef" << std::flush;
  EXPECT_FALSE(stream.good());
}

}  // namespace
