#include "control/tls_media_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "control/connection_waiter.h"
#include "net/net/tcp_socket.h"
#include "support/tcp_pair.h"

namespace Halvern::Streamer {
namespace {

// The relay passes on what the stream writes as it comes, on a connection
// that sends it without Nagle's delay, and when the stream has finished,
// what it wrote up to then.
TEST(TLSMediaRelay, PassesTheStreamsBytesOnAtOnceAndAllOfThemAtTheEnd) {
  TLSMediaRelay relay;
  ASSERT_TRUE(relay.valid());
  TestSupport::TCPPair pair;
  Torvex::Net::TCPSocket connection(pair.release_server());
  ConnectionWaiter waiter(relay.wake_fd());
  std::thread worker([&] { relay.run(connection, waiter); });
  ::send(relay.stream_fd(), "first", 5, 0);
  EXPECT_EQ(TestSupport::receive_bytes(pair.client, 5), "first");
  int on = 0;
  socklen_t size = sizeof on;
  EXPECT_EQ(::getsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
  EXPECT_NE(on, 0);
  ::send(relay.stream_fd(), "last", 4, 0);
  waiter.finish(ConnectionWaiter::End::ENDED);
  worker.join();
  EXPECT_EQ(TestSupport::receive_bytes(pair.client, 4), "last");
}

}  // namespace
}  // namespace Halvern::Streamer
