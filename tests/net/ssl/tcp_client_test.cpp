/*
 * Checks the TLS client socket over connections that already exist and over one it must open
 * itself. Most tests take the two ends of a connected pair, wrap one in the client and let the
 * other act as a TLS server, a peer sending plain text or a plain TCP peer. The outcome is read
 * from the connected flag, the descriptor and the peer name. A last test covers how a client's
 * details are printed.
 */
#include "net/ssl/tcp_client.h"

#include "net/net/ip_address.h"
#include "net/ssl/client_details.h"
#include "net/ssl/connection.h"
#include "net/ssl_openssl/context.h"
#include "support/tcp_pair.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <future>
#include <memory>
#include <sstream>
#include <string>

namespace {

using TestSupport::TestPKI;
using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;
using Torvex::SSL_OpenSSL::Context;

// Goes with descriptors that are connected already, so nothing connects to it; the client just
// keeps it as its server address.
const EndPoint SOMEWHERE(IPAddress("127.0.0.1"), 9);

class TLSSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto& pki = TestPKI::get();
    ASSERT_TRUE(server_ctx.use_private_key(pki.text("server.key"), ""));
    ASSERT_TRUE(server_ctx.use_certificate(pki.text("server.pem")));
    client_ctx.set_verify_paths(pki.path("ca.pem"), "");
  }

  Context server_ctx;
  Context client_ctx;
  TestSupport::TCPPair pair;
};

// Every read and write operation of a TCP socket goes through the session.
TEST_F(TLSSocketTest, TcpOperationsRunOverTheSession) {
  const int server_fd = pair.release_server();
  // Both sides of a handshake must run at once: this thread accepts while the client's constructor
  // connects, and accepted.get() below waits for the session.
  auto accepted = std::async(std::launch::async, [&] { return server_ctx.accept_connection(server_fd); });
  Torvex::SSL::TCPClient client(&client_ctx, pair.release_client(), SOMEWHERE);
  Torvex::SSL::TCPSocket server(server_fd, accepted.get());
  ASSERT_TRUE(client.connected);
  EXPECT_EQ(client.get_peer_cn(), "localhost");
  // The server context asks for no client certificate, so there is no name to show.
  EXPECT_EQ(server.get_peer_cn(), "");

  client.write("hello\n");
  char buffer[6];
  ASSERT_TRUE(server.read_exact(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer, sizeof buffer), "hello\n");
  server.write_nbo_int(0x01020304);
  EXPECT_EQ(client.read_nbo_int(), 0x01020304u);

  client.close();  // no closing alert reaches the server now: the end of stream does
  std::string rest;
  EXPECT_FALSE(server.read(rest));
  EXPECT_EQ(rest, "");
}

TEST_F(TLSSocketTest, ClientAgainstPeerThatDoesNotSpeakTlsEndsUnconnected) {
  const char junk[] = "RTSP/1.0 400 Bad Request\r\n\r\n";
  // Sent before the client starts, so its handshake meets text at once; the minus one leaves out
  // the terminating NUL.
  ASSERT_GT(write(pair.server, junk, sizeof junk - 1), 0);
  Torvex::SSL::TCPClient client(&client_ctx, pair.release_client(), SOMEWHERE);
  EXPECT_FALSE(client.connected);
  EXPECT_EQ(client.fd, -1);
}

TEST_F(TLSSocketTest, ClientWithoutContextIsPlainTcp) {
  Torvex::SSL::TCPClient client(nullptr, pair.release_client(), SOMEWHERE);
  ASSERT_TRUE(client.connected);
  EXPECT_EQ(client.server.port, 9);
  ASSERT_EQ(write(pair.server, "plain", 5), 5);
  std::string got;
  ASSERT_TRUE(client.read(got, 5));
  EXPECT_EQ(got, "plain");
  EXPECT_EQ(client.get_peer_cn(), "");
}

TEST(TLSClientConnectTest, FailedTcpConnectSkipsTheHandshake) {
  Context ctx;
  // Nothing listens on this port, so the connect itself fails; the address asked for must still be
  // kept.
  const EndPoint closed(IPAddress("127.0.0.1"), TestSupport::free_port());
  Torvex::SSL::TCPClient client(&ctx, closed, 2);
  EXPECT_FALSE(client.connected);
  EXPECT_EQ(client.server.port, closed.port);
}

TEST(ClientDetailsTest, PrintsEndPointAndNameWhenThereIsOne) {
  const EndPoint at(IPAddress("10.1.2.3"), 4321);
  const struct {
    std::string cn;
    std::string text;
  } cases[] = {{"", "10.1.2.3:4321"}, {"alice", "10.1.2.3:4321 (alice)"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    out << Torvex::SSL::ClientDetails{at, c.cn};
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
