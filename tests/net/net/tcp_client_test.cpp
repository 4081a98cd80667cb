/*
 * Checks how TCPClient connects: with or without a given local end point, time-out or TTL, or by
 * adopting a connected descriptor. The outcome is read from connected and errno, since a failed
 * connect does not throw.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/net/tcp_client.h"
#include "support/tcp_pair.h"

using namespace Torvex::Net;

namespace {

EndPoint loopback(int port) { return EndPoint(IPAddress(INADDR_LOOPBACK), port); }

// Whole seconds only; 0 means that reads wait without limit.
int receive_timeout(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  return static_cast<int>(tv.tv_sec);
}

}  // namespace

TEST(TCPClient, ConnectsInEveryForm) {
  TestSupport::Listener server;
  {
    TCPClient c(server.address);
    EXPECT_TRUE(c.connected);
    EXPECT_EQ(c.server, server.address);
  }
  {
    TCPClient c(server.address, 5);
    EXPECT_TRUE(c.connected);
    // The time-out bounds the connect only: later reads wait without limit.
    EXPECT_EQ(receive_timeout(c.fd), 0);
  }
  for (int ttl : {0, 7}) {
    int port = TestSupport::free_port();
    // A ttl of 0 selects the constructor without that argument.
    TCPClient c =
        ttl ? TCPClient(loopback(port), server.address, 5, ttl) : TCPClient(loopback(port), server.address, 5);
    EXPECT_TRUE(c.connected);
    EXPECT_EQ(c.local_endpoint(), loopback(port));
    EXPECT_EQ(receive_timeout(c.fd), 0);
  }
  TCPClient bound(loopback(0), server.address);
  EXPECT_TRUE(bound.connected);
}

TEST(TCPClient, RefusedConnectKeepsDescriptorUntilDestroyed) {
  int port = TestSupport::free_port();
  TCPClient c(loopback(port), 2);
  EXPECT_FALSE(c.connected);
  // Checked before other calls can overwrite the errno the constructor left.
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_NE(c.fd, -1);
}

TEST(TCPClient, BusyLocalPortSkipsTheConnect) {
  TestSupport::Listener server;
  TestSupport::Listener busy;
  TCPClient c(busy.address, server.address);
  EXPECT_FALSE(c.connected);
  // The server was listening, so having no remote end point shows that no connect was made.
  EXPECT_EQ(c.remote_endpoint(), EndPoint());
}

TEST(TCPClient, AdoptsConnectedDescriptor) {
  TestSupport::TCPPair pair;
  // loopback(1) is merely recorded as the server; nothing connects to it.
  TCPClient c(pair.release_client(), loopback(1));
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.server, loopback(1));
  c.write("x");
  char b;
  EXPECT_EQ(::recv(pair.server, &b, 1, 0), 1);
}
