/*
 * Runs a threaded server on loopback, with TLS or plain, and checks which clients reach its
 * handler and what details the handler is given. The handler sends those details back as text, so
 * a test learns of acceptance and of the verified name from the client's side alone. Clients are
 * the openssl command, plain TCP sockets and the TLS client class. Contexts are built from XML and
 * must outlive the server that uses them. The last tests cover a worker held by a silent client
 * and one cancelled while leaving.
 */
#include "net/ssl/tcp_server.h"

#include "foundation/xml/element.h"
#include "net/net/ip_address.h"
#include "net/net/socket_error.h"
#include "net/net/tcp_client.h"
#include "net/net/tcp_server_thread.h"
#include "net/ssl/tcp_client.h"
#include "net/ssl_openssl/context.h"
#include "support/command.h"
#include "support/test_pki.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>

namespace {

using TestSupport::TestPKI;
using Torvex::Net::EndPoint;
using Torvex::Net::IPAddress;
using Torvex::SSL::ClientDetails;
using Torvex::SSL_OpenSSL::Context;

// Answers every connection with the details its handler was given.
class DetailsServer : public Torvex::SSL::TCPServer {
public:
  using Torvex::SSL::TCPServer::process;
  using Torvex::SSL::TCPServer::TCPServer;

  // The semicolon marks the end of the details, so a test can tell a missing name from a reply cut
  // short.
  void process(Torvex::SSL::TCPSocket& socket, ClientDetails& client) override {
    std::ostringstream reply;
    reply << "details=" << client << ";\n";
    // A client may have gone before the reply is written; the error must end this connection and
    // not leave the handler.
    try {
      socket.write(reply.str());
    } catch (const Torvex::Net::SocketError&) {
    }
  }
};

// A running server on a free loopback port, stopped on destruction.
class RunningServer {
public:
  // Port 0 lets the system choose a free port, which is read back before the accept thread starts.
  // The server is declared before the thread that refers to it, so it is built first and destroyed
  // last.
  explicit RunningServer(Context* ctx, int max_threads = 2)
      : server(ctx, EndPoint(IPAddress("127.0.0.1"), 0), 5, 1, max_threads), accept_thread(server) {
    EXPECT_NE(server.fd, -1);
    port = server.local_endpoint().port;
    accept_thread.start();
  }
  ~RunningServer() { accept_thread.cancel(); }

  // With -ign_eof the command does not quit when its standard input ends, but stays until the
  // server closes, so the reply is in the output. A refused handshake shows as output without the
  // details line.
  std::string s_client(const std::string& options) const {
    std::string output;
    TestSupport::run_command("openssl s_client -ign_eof -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                                 TestPKI::get().path("ca.pem") + " " + options,
                             output);
    return output;
  }
  EndPoint address() const { return EndPoint(IPAddress("127.0.0.1"), port); }

  DetailsServer server;
  Torvex::Net::TCPServerThread accept_thread;
  int port = 0;
};

// Builds the context by way of the configuration element, with the verify text placed beside the
// key and the certificate. The result is null when the context is refused, so each caller asserts
// it before use.
std::unique_ptr<Context> context_from(const std::string& verify) {
  const auto& pki = TestPKI::get();
  Torvex::XML::Element holder;
  std::ostringstream errors;
  Torvex::XML::Element& ssl =
      holder.add_parsed("<ssl enabled='1'><private-key>" + pki.text("server.key") + "</private-key><certificate>" +
                            pki.text("server.pem") + "</certificate>" + verify + "</ssl>",
                        errors, 3);
  std::string pass;
  return std::unique_ptr<Context>(Context::create(ssl, pass));
}

std::string client_cert() {
  const auto& pki = TestPKI::get();
  return " -cert " + pki.path("client.pem") + " -key " + pki.path("client.key");
}

class TLSServerTest : public ::testing::Test {
protected:
  // Writing to a client that has gone then returns an error instead of ending the test process by
  // signal.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(TLSServerTest, HandsTheVerifiedCommonNameToTheHandler) {
  auto ctx = context_from("<verify enabled='yes' mandatory='yes'><root><file>" + TestPKI::get().path("ca.pem") +
                          "</file></root></verify>");
  ASSERT_TRUE(ctx);
  RunningServer running(ctx.get());
  // TLS 1.1 needs security level 0 in current OpenSSL, so the last case lowers it on the client to
  // let the offer go out and leave the refusal to the server.
  const struct {
    std::string options;
    bool served;
  } cases[] = {
      {"-tls1_3" + client_cert(), true},
      {"-tls1_2" + client_cert(), true},
      {"-tls1_3", false},  // mandatory verification, no certificate
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0" + client_cert(), false},
  };
  for (const auto& c : cases) {
    const std::string output = running.s_client(c.options);
    EXPECT_EQ(output.find("details=127.0.0.1:") != std::string::npos, c.served) << c.options << "\n" << output;
    if (c.served) {
      // The name follows the end point in parentheses, so this text shows that the handler
      // received the name from the client's certificate.
      EXPECT_NE(output.find(" (alice);"), std::string::npos) << output;
    }
  }
}

// Only T, t, Y or y switch verification on; "1" does not.
TEST_F(TLSServerTest, VerifyEnabledByOneStaysOff) {
  // With verification off, mandatory has no effect: a client without a certificate is still
  // served.
  auto ctx = context_from("<verify enabled='1' mandatory='yes'/>");
  ASSERT_TRUE(ctx);
  RunningServer running(ctx.get());
  const std::string output = running.s_client("-tls1_3");
  EXPECT_NE(output.find("details=127.0.0.1:"), std::string::npos) << output;
}

TEST_F(TLSServerTest, PlainServerGivesDetailsWithoutName) {
  RunningServer running(nullptr);
  Torvex::Net::TCPClient client(running.address());
  ASSERT_TRUE(client.connected);
  std::string reply;
  client.read_all(reply);
  // The client's own local port is the port the server sees as its peer, so the whole reply can be
  // compared.
  const std::string local = std::to_string(client.local_endpoint().port);
  EXPECT_EQ(reply, "details=127.0.0.1:" + local + ";\n");
}

// A client that connects and never speaks must not keep the only worker.
// The time-out bounds the next client's handshake too, so it leaves room
// for an openssl process that a busy machine keeps waiting.
TEST_F(TLSServerTest, StalledHandshakeFreesTheWorker) {
  auto ctx = context_from("");
  ASSERT_TRUE(ctx);
  ctx->set_handshake_timeout(2000);
  // With one worker the silent client takes it first, and the next client is served only once the
  // handshake limit of 2000 ms has freed it.
  RunningServer running(ctx.get(), 1);
  Torvex::Net::TCPClient silent(running.address());
  ASSERT_TRUE(silent.connected);
  const std::string output = running.s_client("-tls1_3");
  EXPECT_NE(output.find("details=127.0.0.1:"), std::string::npos) << output;
  // The silent client was dropped without a word.
  std::string nothing;
  silent.read_all(nothing);
  EXPECT_EQ(nothing, "");
}

TEST_F(TLSServerTest, TlsClientSeesServerAndIsSeenByIt) {
  const auto& pki = TestPKI::get();
  // Both sides verify here: the server requires a certificate signed by the test CA, and the
  // client checks the server's against the same CA.
  auto ctx = context_from("<verify enabled='yes' mandatory='yes'><root><file>" + pki.path("ca.pem") +
                          "</file></root></verify>");
  ASSERT_TRUE(ctx);
  RunningServer running(ctx.get());

  Context client_ctx;
  ASSERT_TRUE(client_ctx.use_private_key(pki.text("client.key"), ""));
  ASSERT_TRUE(client_ctx.use_certificate(pki.text("client.pem")));
  client_ctx.set_verify_paths(pki.path("ca.pem"), "");
  Torvex::SSL::TCPClient client(&client_ctx, running.address(), 5);
  ASSERT_TRUE(client.connected);
  EXPECT_EQ(client.get_peer_cn(), "localhost");
  std::string reply;
  client.read_all(reply);
  EXPECT_EQ(reply, "details=127.0.0.1:" + std::to_string(client.local_endpoint().port) + " (alice);\n");
}

TEST_F(TLSServerTest, TlsClientToPlainServerEndsUnconnected) {
  RunningServer running(nullptr);
  Context client_ctx;
  // The plain server answers at once with text, which is no TLS record, so the handshake fails and
  // the client gives up its descriptor.
  Torvex::SSL::TCPClient client(&client_ctx, running.address());
  EXPECT_FALSE(client.connected);
  EXPECT_EQ(client.fd, -1);

  // Without a context the same client is plain TCP.
  Torvex::SSL::TCPClient plain(nullptr, running.address());
  ASSERT_TRUE(plain.connected);
  std::string reply;
  plain.read_all(reply);
  // A result of 0 from rfind with position 0 means that the reply starts with this text.
  EXPECT_EQ(reply.rfind("details=127.0.0.1:", 0), 0u);
}

// A worker slow to leave after shutdown is cancelled while its TLS session
// closes: the closing alert's write must not act on the cancellation inside
// the socket's destructor, which would end the process.
TEST_F(TLSServerTest, CancellingAWorkerThatIsLeavingEndsItsSession) {
  struct Lingering : Torvex::SSL::TCPServer {
    using Torvex::SSL::TCPServer::process;
    using Torvex::SSL::TCPServer::TCPServer;
    // Workers call the overridden process, so they must be stopped while this part of the object
    // still exists; the base destructor would be too late.
    ~Lingering() override { shutdown(); }
    void process(Torvex::SSL::TCPSocket& socket, ClientDetails&) override {
      ++inside;
      char c;
      // The client sends nothing and stays open, so this loop ends through the server's shutdown
      // and not through the client.
      while (socket.cread(&c, 1) > 0) {
      }
      // Past the pool's wait, with no cancellation point on the way.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      // Spins on the clock because a sleep would be a cancellation point and the worker would end
      // here, before left is counted.
      while (std::chrono::steady_clock::now() < until) {
      }
      ++left;
    }
    std::atomic<int> inside{0}, left{0};
  };
  auto ctx = context_from("");
  ASSERT_TRUE(ctx);
  Lingering server(ctx.get(), EndPoint(IPAddress("127.0.0.1"), 0), 5, 1, 2);
  ASSERT_NE(server.fd, -1);
  auto accept_thread = std::make_unique<Torvex::Net::TCPServerThread>(server);
  ASSERT_TRUE(accept_thread->start());
  Context client_ctx;
  Torvex::SSL::TCPClient client(&client_ctx, EndPoint(IPAddress("127.0.0.1"), server.local_endpoint().port), 5);
  ASSERT_TRUE(client.connected);
  // Shutdown must find the worker inside its handler; any earlier there might be no session to
  // close.
  ASSERT_TRUE(TestSupport::wait_until([&] { return server.inside == 1; }));
  accept_thread.reset();
  server.shutdown();
  // Counted after the spin, so 1 shows that the handler ran to its end and that shutdown waited
  // for it.
  EXPECT_EQ(server.left, 1);
}

}  // namespace
